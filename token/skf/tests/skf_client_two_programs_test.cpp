// Two programs on one type-1 token that share neither an IPC folder nor
// shared memory, as a sandboxed browser or a container and a desktop program
// do: forked children, each in IPC namespaces of its own, that load the test
// build's token library by path. One writes a private file with SKF_WriteFile
// over and over while the other creates public data objects with
// C_CreateObject; none of their calls may fail for the other's, and the card
// then holds everything each was told it stored. Two programs that make and
// delete containers with certificates in turn lose none of each other's, and
// small files one writes are read as written by the other after its next
// change. A name one program deleted finds nothing in the other, though a
// file or container made since took its number, and a handle one keeps of a
// container the other replaced acts on no other container.
// Then the locks such programs report, and their start while a token another
// holds is pulled.
#include "client/skf_client.h"
#include "client/skf_cryptoki.h"
#include "client/skf_openssl.h"
#include "kv_forced_draws.h"
#include "kv_own_ipc.h"
#include "kv_step_child.h"
#include "kv_under_tsan.h"

#include "slot/kvslotapi.h"
#include "vtoken_dialog_fixture.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace skfclient {
namespace {

constexpr uint32_t kNoOwnIpc = 0xFFFFFFFEu;
constexpr uint32_t kNoLibrary = 0xFFFFFFFDu;
constexpr uint32_t kNoAnswer = 0xDEADBEEFu;
// A child that hangs ends by itself; the test then sees no answer.
constexpr unsigned kChildSeconds = 300;
// The same for the programs of the lock tests, which end sooner.
constexpr unsigned kProgramSeconds = 120;
constexpr int kListPolls = 400;
constexpr useconds_t kListPollUs = 25 * 1000;

constexpr ULONG kFileSize = 600;
constexpr char kFileName[] = "claimfile";
constexpr int kCreates = 6;

// u32 values between the test and a child.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe()
    {
        for (int end : fd)
            if (end >= 0)
                close(end);
    }
    // Closes one end in this process: a reader then sees the end of the pipe
    // once the process at the other end is gone.
    void Close(int end)
    {
        close(fd[end]);
        fd[end] = -1;
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    // A value the other end misses shows there as no answer.
    void Put(uint32_t v)
    {
        const ssize_t written = write(fd[1], &v, sizeof(v));
        (void)written;
    }
    uint32_t Get()
    {
        uint32_t v = kNoAnswer;
        return read(fd[0], &v, sizeof(v)) == (ssize_t)sizeof(v) ? v : kNoAnswer;
    }
    // Whether a value waits to be read.
    bool Waiting()
    {
        pollfd p = {fd[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// The file's content after the given round of writes.
std::vector<BYTE> FileContent(uint32_t round)
{
    std::vector<BYTE> data(kFileSize);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = BYTE(round * 7 + i * 13 + (round >> 8));
    return data;
}

std::string ObjectLabel(int i) { return "two-programs-" + std::to_string(i); }

std::vector<CK_BYTE> ObjectValue(int i)
{
    std::vector<CK_BYTE> value(180 + 37 * i);
    for (size_t k = 0; k < value.size(); ++k)
        value[k] = CK_BYTE(i * 31 + k);
    return value;
}

// Runs body in a forked child that has left the test's IPC objects and
// loaded the library; the test writes to in, body's answers go to out.
pid_t Program(Pipe &in, Pipe &out, const std::function<void(Library &)> &body)
{
    pid_t pid = fork();
    if (pid != 0) {
        out.Close(1);
        return pid;
    }
    in.Close(1);
    out.Close(0);
    alarm(kChildSeconds);
    if (!kvtest::EnterOwnIpc()) {
        out.Put(kNoOwnIpc);
        _exit(0);
    }
    Library library;
    std::string missing;
    if (!library.Load(&missing)) {
        out.Put(kNoLibrary);
        _exit(0);
    }
    body(library);
    _exit(0);
}

int Reap(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The token's default application, opened with the user PIN verified, and
// its device.
ULONG OpenApp(const SkfFunctions &f, HAPPLICATION *app, DEVHANDLE *device = nullptr)
{
    std::vector<char> names(4096);
    ULONG rv = SAR_FAIL;
    for (int i = 0; i < kListPolls; ++i) {
        ULONG size = ULONG(names.size());
        rv = f.EnumDev(TRUE_, names.data(), &size);
        if (rv == SAR_OK && names[0])
            break;
        usleep(kListPollUs);
    }
    DEVHANDLE dev = nullptr;
    if (rv == SAR_OK)
        rv = f.ConnectDev(names.data(), &dev);
    if (device)
        *device = dev;
    if (rv == SAR_OK)
        rv = f.OpenApplication(dev, const_cast<char *>(kType2App), app);
    ULONG tries = 0;
    if (rv == SAR_OK)
        rv = f.VerifyPIN(*app, USER_TYPE, const_cast<char *>(kUserPin), &tries);
    return rv;
}

// The library's PKCS#11 functions, started, with a session on its one token
// (whose slot goes to slotOut when given).
CK_RV OpenSession(Library &library, CK_FUNCTION_LIST_PTR *p11, CK_SESSION_HANDLE *session,
                  CK_SLOT_ID *slotOut = nullptr)
{
    CK_SLOT_ID slot = 0;
    CK_RV rv = StartCryptoki(library.module, p11, &slot);
    if (rv == CKR_OK)
        rv = (*p11)->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    if (slotOut)
        *slotOut = slot;
    return rv;
}

// The application open through SKF and a PKCS#11 session logged in as the
// user, beside it in one program.
ULONG OpenAppAndLogIn(Library &library, HAPPLICATION *app, CK_FUNCTION_LIST_PTR *p11,
                      CK_SESSION_HANDLE *session)
{
    ULONG rv = OpenApp(library.fn, app);
    if (rv == SAR_OK)
        rv = ULONG(OpenSession(library, p11, session));
    if (rv == SAR_OK)
        rv = ULONG((*p11)->C_Login(*session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin)));
    return rv;
}

// B: makes its private file and writes it once, then, once told to go,
// writes it until told to stop. Answers the create and the first write, then
// the rounds, the last round written, the failed writes and the first
// failure's code.
void WriteFileOverAndOver(Library &library, Pipe &in, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    ULONG rv = OpenApp(f, &app);
    if (rv == SAR_OK)
        rv = f.CreateFile(app, const_cast<char *>(kFileName), kFileSize, SECURE_USER_ACCOUNT,
                          SECURE_USER_ACCOUNT);
    out.Put(rv);
    std::vector<BYTE> data = FileContent(0);
    out.Put(rv == SAR_OK ? f.WriteFile(app, const_cast<char *>(kFileName), 0, data.data(), kFileSize) : rv);
    in.Get();
    uint32_t rounds = 0, last = 0, failures = 0, firstFailure = 0;
    while (!in.Waiting()) {
        data = FileContent(++rounds);
        rv = f.WriteFile(app, const_cast<char *>(kFileName), 0, data.data(), kFileSize);
        if (rv == SAR_OK) {
            last = rounds;
        } else if (failures++ == 0) {
            firstFailure = rv;
        }
    }
    for (uint32_t v : {rounds, last, failures, firstFailure})
        out.Put(v);
}

// A: logs in, and once told to go creates the public data objects; answers
// its session, its login and each create.
void CreateObjects(Library &library, Pipe &in, Pipe &out)
{
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = OpenSession(library, &p11, &session);
    out.Put(uint32_t(rv));
    if (rv == CKR_OK)
        rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin));
    out.Put(uint32_t(rv));
    in.Get();
    for (int i = 0; i < kCreates; ++i) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::string label = ObjectLabel(i);
        std::vector<CK_BYTE> value = ObjectValue(i);
        CK_ATTRIBUTE object[] = {
            {CKA_CLASS, &dataClass, sizeof(dataClass)},
            {CKA_TOKEN, &yes, sizeof(yes)},
            {CKA_PRIVATE, &no, sizeof(no)},
            {CKA_LABEL, &label[0], label.size()},
            {CKA_VALUE, value.data(), value.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        out.Put(rv == CKR_OK ? uint32_t(p11->C_CreateObject(session, object, 5, &handle)) : uint32_t(rv));
    }
    if (p11)
        p11->C_Finalize(nullptr);
}

// A program that comes afterwards: its search of the data objects, the labels
// found with their values (bit i: object i), the file list and the file's
// last round, which it is told.
void LookAtTheCard(Library &library, Pipe &in, Pipe &out)
{
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = OpenSession(library, &p11, &session);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)}};
    if (rv == CKR_OK)
        rv = p11->C_FindObjectsInit(session, search, 1);
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    if (rv == CKR_OK)
        rv = p11->C_FindObjects(session, found, 64, &count);
    if (rv == CKR_OK)
        rv = p11->C_FindObjectsFinal(session);
    out.Put(uint32_t(rv));
    uint32_t whole = 0;
    for (CK_ULONG k = 0; rv == CKR_OK && k < count; ++k) {
        char label[64] = {};
        CK_BYTE value[1024];
        CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof(label) - 1}, {CKA_VALUE, value, sizeof(value)}};
        if (p11->C_GetAttributeValue(session, found[k], read, 2) != CKR_OK)
            continue;
        for (int i = 0; i < kCreates; ++i) {
            std::vector<CK_BYTE> expected = ObjectValue(i);
            if (ObjectLabel(i) == std::string(label, read[0].ulValueLen) &&
                read[1].ulValueLen == expected.size() && memcmp(value, expected.data(), expected.size()) == 0)
                whole |= 1u << i;
        }
    }
    out.Put(whole);
    if (p11)
        p11->C_Finalize(nullptr);

    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    ULONG skf = OpenApp(f, &app);
    std::vector<char> files(4096);
    ULONG size = ULONG(files.size());
    if (skf == SAR_OK)
        skf = f.EnumFiles(app, files.data(), &size);
    out.Put(skf);
    std::vector<BYTE> content(kFileSize);
    ULONG length = kFileSize;
    if (skf == SAR_OK)
        skf = f.ReadFile(app, const_cast<char *>(kFileName), 0, kFileSize, content.data(), &length);
    out.Put(skf);
    const uint32_t last = in.Get();
    out.Put(skf == SAR_OK && length == kFileSize && content == FileContent(last) ? 1u : 0u);
}

// Containers with a signing certificate, made and deleted through SKF on
// request: command 1 << 16 | i makes container i and imports its
// certificate, 2 << 16 | i deletes the container, 0 ends; each is answered.
std::string ContainerName(uint32_t i) { return "skf-cnt-" + std::to_string(i); }

std::vector<BYTE> ContainerCert(uint32_t i)
{
    std::vector<BYTE> cert(260 + 31 * i);
    for (size_t k = 0; k < cert.size(); ++k)
        cert[k] = BYTE(0x30 + i * 17 + k * 7);
    return cert;
}

void MakeAndDeleteContainers(Library &library, Pipe &in, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    ULONG rv = OpenApp(f, &app);
    out.Put(rv);
    for (uint32_t command = in.Get(); rv == SAR_OK && command != 0 && command != kNoAnswer;
         command = in.Get()) {
        const uint32_t i = command & 0xFFFF;
        std::string name = ContainerName(i);
        ULONG done = SAR_FAIL;
        if (command >> 16 == 1) {
            HCONTAINER cnt = nullptr;
            std::vector<BYTE> cert = ContainerCert(i);
            done = f.CreateContainer(app, &name[0], &cnt);
            if (done == SAR_OK)
                done = f.ImportCertificate(cnt, TRUE_, cert.data(), ULONG(cert.size()));
            if (cnt)
                f.CloseContainer(cnt);
        } else if (command >> 16 == 2) {
            done = f.DeleteContainer(app, &name[0]);
        }
        out.Put(done);
    }
}

// A program that comes afterwards: bit i of its answer is set when
// container i is listed and holds its certificate; then the number of
// containers listed.
void ListContainers(Library &library, Pipe &, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    ULONG rv = OpenApp(f, &app);
    std::vector<char> names(4096);
    ULONG size = ULONG(names.size());
    if (rv == SAR_OK)
        rv = f.EnumContainer(app, names.data(), &size);
    out.Put(rv);
    uint32_t whole = 0, listed = 0;
    for (size_t at = 0; rv == SAR_OK && at < size && names[at]; at += strlen(&names[at]) + 1) {
        ++listed;
        for (uint32_t i = 0; i < 32; ++i) {
            if (ContainerName(i) != &names[at])
                continue;
            HCONTAINER cnt = nullptr;
            std::vector<BYTE> cert(4096);
            ULONG length = ULONG(cert.size());
            if (f.OpenContainer(app, &names[at], &cnt) == SAR_OK &&
                f.ExportCertificate(cnt, TRUE_, cert.data(), &length) == SAR_OK) {
                cert.resize(length);
                if (cert == ContainerCert(i))
                    whole |= 1u << i;
            }
            if (cnt)
                f.CloseContainer(cnt);
        }
    }
    out.Put(whole);
    out.Put(listed);
}

// Small files of rows kept by two programs: command 1 << 16 | row makes the
// row's file and writes round 0 into it, 2 << 16 | round << 8 | row writes
// that round, 3 << 16 | round << 8 | row makes a scratch file of the row's
// rights (a change of the program's own) and then reads the row's file,
// answered 1 when it holds that round; 0 ends. Each is answered, a failed
// call with its code.
struct KeptFile {
    const char *what;
    ULONG size;
    ULONG rights;
    uint32_t writes;
};
const KeptFile kKeptFiles[] = {
    {"one block", 60, SECURE_ANYONE_ACCOUNT, 1},
    {"one block, two writes", 60, SECURE_ANYONE_ACCOUNT, 2},
    {"a private file of one block", 60, SECURE_USER_ACCOUNT, 1},
    {"two blocks, two writes", 150, SECURE_ANYONE_ACCOUNT, 2},
};
std::string KeptFileName(uint32_t row) { return "kept-" + std::to_string(row); }

std::vector<BYTE> KeptFileContent(uint32_t row, uint32_t round)
{
    std::vector<BYTE> data(kKeptFiles[row].size);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = BYTE(row * 29 + round * 53 + k * 7);
    return data;
}

void KeepFiles(Library &library, Pipe &in, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    ULONG rv = OpenApp(f, &app);
    out.Put(rv);
    for (uint32_t command = in.Get(); rv == SAR_OK && command != 0 && command != kNoAnswer;
         command = in.Get()) {
        const uint32_t op = command >> 16, round = (command >> 8) & 0xFF, row = command & 0xFF;
        const KeptFile &file = kKeptFiles[row];
        std::string name = KeptFileName(row);
        std::vector<BYTE> data = KeptFileContent(row, round);
        ULONG done = SAR_OK;
        if (op == 1)
            done = f.CreateFile(app, &name[0], file.size, file.rights, file.rights);
        if (op == 3) {
            std::string scratch = "chg-" + std::to_string(row) + "-" + std::to_string(round);
            done = f.CreateFile(app, &scratch[0], 16, file.rights, file.rights);
            std::vector<BYTE> read(file.size);
            ULONG length = file.size;
            if (done == SAR_OK)
                done = f.ReadFile(app, &name[0], 0, file.size, read.data(), &length);
            if (done == SAR_OK)
                done = length == file.size && read == data ? 1 : 0;
        } else if (done == SAR_OK) {
            done = f.WriteFile(app, &name[0], 0, data.data(), file.size);
        }
        out.Put(done);
    }
}

// Files and containers of rows, each made by one program and kept by the
// other: command op << 16 | which << 8 | row acts on the row's first file or
// container (which 0) or on the one made after it (which 1); kList makes a
// small file of the row's own (of the row file's rights), a change that
// reads the card's tables, and lists the files; kCreate makes a file and
// writes nothing, kMakeHeld makes and writes it under SKF_LockDev, in one
// hold of the token. Each is answered with its code and then, for a read, 1
// when the content is the one it was made with, else 0.
enum ReusedOp : uint32_t { kMake = 1, kRead, kDelete, kWrite, kInfo, kList, kCreate, kMakeHeld };
struct ReusedName {
    const char *what;
    bool container;
    ULONG rights;  // of a file
    ReusedOp keep; // what the keeper does with the name at last
    // Type 2 answers a file's information and opens a container from the
    // lists a program keeps, without a card command: those rows are type 1's,
    // as are those of the type-1 volume's blocks.
    bool type2;
    // Files made in the first one's place after its delete, each but the
    // last deleted again: the ones between are only made (kCreate), the last
    // made and written in one hold (kMakeHeld), so that an even number
    // leaves the tables as the keeper read them.
    uint32_t made = 1;
};
const ReusedName kReusedNames[] = {
    {"delete a file", false, SECURE_ANYONE_ACCOUNT, kDelete, true},
    {"delete a private file", false, SECURE_USER_ACCOUNT, kDelete, true},
    {"write a file", false, SECURE_ANYONE_ACCOUNT, kWrite, true},
    {"read a file", false, SECURE_ANYONE_ACCOUNT, kRead, true},
    {"read a private file", false, SECURE_USER_ACCOUNT, kRead, true},
    {"file information", false, SECURE_ANYONE_ACCOUNT, kInfo, false},
    {"delete a container", true, 0, kDelete, true},
    {"open a container and read its certificate", true, 0, kRead, false},
    {"delete a file after two made in its place", false, SECURE_ANYONE_ACCOUNT, kDelete, false, 2},
    {"read a private file after two made in its place", false, SECURE_USER_ACCOUNT, kRead, false, 2},
    {"delete a file after four made in its place", false, SECURE_ANYONE_ACCOUNT, kDelete, false, 4},
};
constexpr ULONG kReusedSize = 150;

std::string ReusedNameOf(uint32_t row, uint32_t which)
{
    return std::string(kReusedNames[row].container ? "rcnt-" : "rfile-") + std::to_string(row) + "-" +
           std::to_string(which);
}

// A file's content, or a container's certificate; which 2 is what the keeper writes.
std::vector<BYTE> ReusedContent(uint32_t row, uint32_t which)
{
    std::vector<BYTE> data(kReusedNames[row].container ? 280 : kReusedSize);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = BYTE(0x30 + row * 41 + which * 97 + k * 5);
    return data;
}

void UseReusedNames(Library &library, Pipe &in, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    DEVHANDLE dev = nullptr;
    ULONG rv = OpenApp(f, &app, &dev);
    out.Put(rv);
    for (uint32_t command = in.Get(); rv == SAR_OK && command != 0 && command != kNoAnswer;
         command = in.Get()) {
        const uint32_t op = command >> 16, which = (command >> 8) & 0xFF, row = command & 0xFF;
        const ReusedName &use = kReusedNames[row];
        std::string name = ReusedNameOf(row, which);
        std::vector<BYTE> data = ReusedContent(row, which);
        std::vector<BYTE> read(4096);
        ULONG done = SAR_FAIL, length = ULONG(read.size());
        HCONTAINER cnt = nullptr;
        const bool making = op == kMake || op == kCreate || op == kMakeHeld;
        const ULONG locked = op == kMakeHeld ? f.LockDev(dev, 0xFFFFFFFF) : SAR_OK;
        if (locked != SAR_OK) {
            done = locked;
        } else if (use.container && making) {
            done = f.CreateContainer(app, &name[0], &cnt);
            if (done == SAR_OK && op != kCreate)
                done = f.ImportCertificate(cnt, TRUE_, data.data(), ULONG(data.size()));
        } else if (use.container && op == kRead) {
            done = f.OpenContainer(app, &name[0], &cnt);
            if (done == SAR_OK)
                done = f.ExportCertificate(cnt, TRUE_, read.data(), &length);
        } else if (use.container && op == kDelete) {
            done = f.DeleteContainer(app, &name[0]);
        } else if (op == kList) {
            std::string own = "rown-" + std::to_string(row) + "-" + std::to_string(which);
            const ULONG rights = use.container ? SECURE_ANYONE_ACCOUNT : use.rights;
            done = f.CreateFile(app, &own[0], 16, rights, rights);
            ULONG size = ULONG(read.size());
            if (done == SAR_OK)
                done = f.EnumFiles(app, reinterpret_cast<char *>(read.data()), &size);
        } else if (making) {
            done = f.CreateFile(app, &name[0], kReusedSize, use.rights, use.rights);
            if (done == SAR_OK && op != kCreate)
                done = f.WriteFile(app, &name[0], 0, data.data(), kReusedSize);
        } else if (op == kRead) {
            done = f.ReadFile(app, &name[0], 0, kReusedSize, read.data(), &length);
        } else if (op == kDelete) {
            done = f.DeleteFile(app, &name[0]);
        } else if (op == kWrite) {
            std::vector<BYTE> other = ReusedContent(row, 2);
            done = f.WriteFile(app, &name[0], 0, other.data(), kReusedSize);
        } else if (op == kInfo) {
            FILEATTRIBUTE info;
            done = f.GetFileInfo(app, &name[0], &info);
        }
        if (cnt)
            f.CloseContainer(cnt);
        if (op == kMakeHeld && locked == SAR_OK && f.UnlockDev(dev) != SAR_OK && done == SAR_OK)
            done = SAR_FAIL;
        read.resize(done == SAR_OK && op == kRead ? length : 0);
        out.Put(done);
        out.Put(read == data ? 1 : 0);
    }
}

// Handles one program keeps of a container and of its PKCS#11 objects, while
// the other program deletes the container and makes another, which takes
// its place (on type-1 tokens its record; on type-2 tokens, once the keeper
// listed the containers, its number in the keeper). Command op << 16 | which
// << 8 | row: kHold makes container `which` of the row with a signing key
// pair and certificate, answered with its code and the sum of its public
// key; kDrop deletes it; kLook answers the code of reading it, 1 when its
// certificate is the one it was made with, the sum of its public key and the
// code of a signature with its private key;
// kKeep opens container 0 through SKF and finds its certificate and private
// key through PKCS#11, keeping the handles; kRelist lists the containers and
// opens container 1 through SKF and lists the objects through PKCS#11; kUse
// makes the row's call through the kept handles; kLetGo closes the kept SKF
// handle. Each is answered with its code first.
// Rows of a PKCS#11 object instead (a data object, a certificate, a secret
// key) make object `which` with C_CreateObject under the row's one label,
// which the next one takes again as it may take the first one's id: kHold
// answers the sum of its value, kLook the code of reading it found by its
// label, 1 when its value is the one it was made with, that sum and 0; kKeep
// keeps the handle of object 0 found by its label; kDrop destroys the
// object of the label. Rows of a Slot API object do the same through the
// Slot API, the object found by its content. Where a token draws object ids
// at random, the next object draws the first one's id: the draw of an id
// taken before.
enum KeptOp : uint32_t { kHold = 1, kDrop, kLook, kKeep, kRelist, kUse, kLetGo };
enum KeptUse {
    kImportCert,
    kGenKeyPair,
    kImportKeyPair,
    kSignData,
    kDestroyCert,
    kRenameCert,
    kDestroyKey,
    kP11Sign,
    // Through the kept handle of a PKCS#11 object.
    kSetObject,
    kDestroyObject,
    kGetObjectValue,
    // Through the kept id of a Slot API object.
    kSlotWrite,
    kSlotDelete,
    kSlotRead,
};
// What a row keeps: a container, a PKCS#11 object of a class or a Slot API object.
enum KeptKind { kContainer, kDataObject, kCertificateObject, kSecretKeyObject, kSlotObject };
// What kGetObjectValue and kSlotRead answer when the kept handle read the
// value of the object it was made for; another value read answers
// kOtherValue.
constexpr uint32_t kOwnValue = 0x4F574E;
constexpr uint32_t kOtherValue = 0xBAD0BAD;
// What a Slot API call through a kept id answers for the card's "no such
// object" (the type-1 volume's entry not found, the type-2 card's file not
// found).
constexpr uint32_t kSlotNoObject = 0x5107607Eu;
struct KeptHandle {
    const char *what;
    KeptUse use;
    uint32_t answer; // what the call through the kept handle answers
    // What it answers on a type-2 token when the keeper has not listed the
    // containers since: the card refuses the container it no longer holds.
    uint32_t cardAnswer;
    KeptKind kind = kContainer;
    // The next container is made under the first one's name (type-1 rows:
    // a type-2 card knows its containers by their names).
    bool again = false;
};
const KeptHandle kKeptHandles[] = {
    {"SKF_ImportCertificate", kImportCert, SAR_INVALIDHANDLEERR, SAR_FAIL},
    {"SKF_GenECCKeyPair", kGenKeyPair, SAR_INVALIDHANDLEERR, SAR_FAIL},
    {"SKF_ImportECCKeyPair", kImportKeyPair, SAR_INVALIDHANDLEERR, SAR_FAIL},
    {"SKF_ECCSignData", kSignData, SAR_INVALIDHANDLEERR, SAR_FAIL},
    {"C_DestroyObject of the certificate", kDestroyCert, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID},
    {"C_SetAttributeValue of the certificate", kRenameCert, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID},
    {"C_DestroyObject of the private key", kDestroyKey, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
    {"C_SignInit and C_Sign with the private key", kP11Sign, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID},
    {"C_SetAttributeValue of a data object", kSetObject, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
     kDataObject},
    {"C_DestroyObject of a data object", kDestroyObject, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
     kDataObject},
    {"C_GetAttributeValue of a data object", kGetObjectValue, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID, kDataObject},
    {"C_SetAttributeValue of a certificate object", kSetObject, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID, kCertificateObject},
    {"C_DestroyObject of a certificate object", kDestroyObject, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID, kCertificateObject},
    {"C_GetAttributeValue of a certificate object", kGetObjectValue, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID, kCertificateObject},
    {"C_SetAttributeValue of a secret key", kSetObject, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
     kSecretKeyObject},
    {"C_DestroyObject of a secret key", kDestroyObject, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
     kSecretKeyObject},
    {"C_GetAttributeValue of a secret key", kGetObjectValue, CKR_OBJECT_HANDLE_INVALID,
     CKR_OBJECT_HANDLE_INVALID, kSecretKeyObject},
    {"SlotObjectWrite", kSlotWrite, kSlotNoObject, kSlotNoObject, kSlotObject},
    {"SlotObjectDelete", kSlotDelete, kSlotNoObject, kSlotNoObject, kSlotObject},
    {"SlotObjectRead", kSlotRead, kSlotNoObject, kSlotNoObject, kSlotObject},
    {"SKF_ECCSignData, the container made again under its name", kSignData, SAR_INVALIDHANDLEERR, SAR_FAIL,
     kContainer, true},
    {"C_SetAttributeValue of the certificate, the container made again under its name", kRenameCert,
     CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID, kContainer, true},
};
constexpr uint32_t kKeptRows = sizeof(kKeptHandles) / sizeof(kKeptHandles[0]);
// The rows of a container come first (the others leave room in the
// container table for the certificates' containers).
constexpr uint32_t kKeptContainerRows = 8;
constexpr CK_MECHANISM_TYPE kSm2Sm3Sign = 0x10004;

std::string KeptName(uint32_t row, uint32_t which)
{
    return "kept-" + std::to_string(row) + "-" + std::to_string(kKeptHandles[row].again ? 0 : which);
}

// Certificates that parse, three a row (the third is the keeper's), made by
// the test before its programs start so that each program has the same.
std::vector<std::vector<BYTE>> g_keptCertificates;

void MakeKeptCertificates()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    for (uint32_t n = 0; key && n < 3 * kKeptRows; ++n) {
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), long(n + 1));
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L);
        X509_set_pubkey(x, key);
        const std::string cn = "kept certificate " + std::to_string(n);
        for (X509_NAME *name : {X509_get_subject_name(x), X509_get_issuer_name(x)})
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        unsigned char *der = nullptr;
        const int length = X509_sign(x, key, EVP_sha256()) > 0 ? i2d_X509(x, &der) : 0;
        g_keptCertificates.emplace_back(der, der + (length > 0 ? length : 0));
        OPENSSL_free(der);
        X509_free(x);
    }
    EVP_PKEY_free(key);
}

const std::vector<BYTE> &KeptCertificate(uint32_t row, uint32_t which)
{
    return g_keptCertificates[3 * row + which];
}

// FNV-1a of bytes, so that programs can tell keys and values apart.
uint32_t Sum(const BYTE *at, size_t n)
{
    uint32_t sum = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        sum = (sum ^ at[i]) * 16777619u;
    return sum;
}

uint32_t KeySum(const ECCPUBLICKEYBLOB &pub)
{
    return Sum(reinterpret_cast<const BYTE *>(&pub), sizeof(pub));
}

CK_OBJECT_CLASS KeptClass(KeptKind kind)
{
    return kind == kDataObject ? CKO_DATA : kind == kCertificateObject ? CKO_CERTIFICATE : CKO_SECRET_KEY;
}

// The value of object `which` of a row: a certificate of the row's, or 16
// bytes (an AES key's).
std::vector<BYTE> KeptValue(uint32_t row, uint32_t which)
{
    if (kKeptHandles[row].kind == kCertificateObject)
        return KeptCertificate(row, which);
    std::vector<BYTE> value(16);
    for (size_t k = 0; k < value.size(); ++k)
        value[k] = BYTE(0x41 + row * 7 + which * 29 + k);
    return value;
}

// The DER of a certificate's subject name.
std::vector<BYTE> SubjectOf(const std::vector<BYTE> &cert)
{
    const unsigned char *der = cert.data();
    X509 *x = d2i_X509(nullptr, &der, long(cert.size()));
    unsigned char *name = nullptr;
    const int length = x ? i2d_X509_NAME(X509_get_subject_name(x), &name) : 0;
    std::vector<BYTE> subject(name, name + (length > 0 ? length : 0));
    OPENSSL_free(name);
    X509_free(x);
    return subject;
}

// Makes object `which` of a row under the row's label (which 0's).
CK_RV MakeKeptObject(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, uint32_t row, uint32_t which,
                     CK_OBJECT_HANDLE *made)
{
    const CK_OBJECT_CLASS cls = KeptClass(kKeptHandles[row].kind);
    const CK_KEY_TYPE aes = CKK_AES;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string label = KeptName(row, 0), id = label + "#1";
    std::vector<BYTE> value = KeptValue(row, which);
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof(cls)},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_LABEL, &label[0], label.size()},
                                   {CKA_VALUE, value.data(), value.size()}};
    if (cls == CKO_SECRET_KEY)
        t.push_back({CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&aes), sizeof(aes)});
    if (cls == CKO_CERTIFICATE) {
        t.push_back({CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE *>(&x509), sizeof(x509)});
        t.push_back({CKA_ID, &id[0], id.size()});
    }
    const std::vector<BYTE> subject = cls == CKO_CERTIFICATE ? SubjectOf(value) : std::vector<BYTE>();
    if (cls == CKO_CERTIFICATE)
        t.push_back({CKA_SUBJECT, const_cast<BYTE *>(subject.data()), subject.size()});
    return p11->C_CreateObject(session, t.data(), CK_ULONG(t.size()), made);
}

// The value an object handle reads, empty when the read fails (rv).
std::vector<BYTE> ObjectValue(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h,
                              CK_RV *rv)
{
    std::vector<BYTE> value(4096);
    CK_ATTRIBUTE get = {CKA_VALUE, value.data(), value.size()};
    *rv = p11->C_GetAttributeValue(session, h, &get, 1);
    value.resize(*rv == CKR_OK ? get.ulValueLen : 0);
    return value;
}

// The one object of the class whose label is the name; 0 when none.
CK_OBJECT_HANDLE FindLabelled(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                              const std::string &name)
{
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof(cls)},
                             {CKA_LABEL, const_cast<char *>(name.data()), name.size()}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
        p11->C_FindObjects(session, found, 2, &count);
        p11->C_FindObjectsFinal(session);
    }
    return count == 1 ? found[0] : 0;
}

// The content of Slot API object `which` of a row: a data object's flat
// attribute list (class, token, the row's label, the value), as the
// provider stores one, so that PKCS#11 searches read it as one.
std::vector<BYTE> SlotObjectContent(uint32_t row, uint32_t which)
{
    std::vector<BYTE> out;
    auto put = [&](uint32_t type, const std::vector<BYTE> &value) {
        for (uint32_t word : {type, uint32_t(value.size())})
            for (int i = 0; i < 4; ++i)
                out.push_back(BYTE(word >> (8 * i)));
        out.insert(out.end(), value.begin(), value.end());
    };
    const std::string label = KeptName(row, 0);
    put(CKA_CLASS, {0, 0, 0, 0});
    put(CKA_TOKEN, {1});
    put(CKA_LABEL, std::vector<BYTE>(label.begin(), label.end()));
    put(CKA_VALUE, KeptValue(row, which));
    return out;
}

// The Slot API of the library with the token's default application open.
struct SlotSide {
    BlkSlotFunTag fn = {};
    uint32_t app = 0;
};

ULONG OpenSlotApp(Library &library, SlotSide *slot)
{
    auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(library.module, "SlotGetFunctionList"));
    slot->fn.u4Size = sizeof(slot->fn);
    std::vector<char> names(4096);
    ULONG size = ULONG(names.size());
    ULONG rv = library.fn.EnumDev(TRUE_, names.data(), &size);
    if (rv == SAR_OK && (!get || get(&slot->fn) != 0))
        rv = SAR_FAIL;
    if (rv == SAR_OK)
        rv = slot->fn.SlotAppOpen(SlotOfName(names.data()), kType2App, &slot->app);
    return rv;
}

// The id of the row's public Slot API object that holds the content of
// object 0, 1 or 2 of the row, and which one; 0 when none does.
uint32_t FindSlotObject(const SlotSide &slot, uint32_t row, uint32_t *which)
{
    uint32_t ids[512];
    uint32_t n = 512;
    if (slot.fn.SlotObjectList(slot.app, 0, ids, &n) != 0)
        return 0;
    for (uint32_t i = 0; i < n && i < 512; ++i) {
        std::vector<BYTE> content(4096);
        uint32_t length = uint32_t(content.size());
        if (slot.fn.SlotObjectRead(slot.app, ids[i], content.data(), &length) != 0)
            continue;
        content.resize(length);
        for (uint32_t w = 0; w < 3; ++w)
            if (content == SlotObjectContent(row, w)) {
                *which = w;
                return ids[i];
            }
    }
    return 0;
}

// A Slot API call's code, the card's "no such object" of either token type as one.
uint32_t SlotAnswer(KvResult rv) { return rv == 0xE060310Au || rv == 0xE0616A82u ? kSlotNoObject : rv; }

// An envelope of a new SM2 key pair to a container's signing key, the
// private value under an SM4 key.
std::vector<BYTE> KeptEnvelope(const ECCPUBLICKEYBLOB &to)
{
    OsslKey exchange = NewSm2Key(), wrapTo = Sm2KeyFromBlob(to);
    const Bytes k(16, 0x5C), wrapped = Sm2EncryptToBlob(wrapTo, k);
    const Bytes encrypted = CipherEncrypt("SM4-ECB", k, Bytes(16, 0), Sm2PrivateScalar(exchange), false);
    Bytes blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    if (encrypted.size() == 32)
        memcpy(env->cbEncryptedPriKey + 32, encrypted.data(), 32);
    env->PubKey = Sm2PublicBlob(exchange);
    memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
    return blob;
}

// A change of the program's own (a file made and deleted), after which it
// lists what the card holds.
ULONG ChangeOfItsOwn(const SkfFunctions &f, HAPPLICATION app)
{
    char scratch[] = "kept-scratch";
    ULONG rv = f.CreateFile(app, scratch, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
    return rv == SAR_OK ? f.DeleteFile(app, scratch) : rv;
}

void UseKeptContainers(Library &library, Pipe &in, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    ULONG rv = OpenAppAndLogIn(library, &app, &p11, &session);
    SlotSide slot;
    if (rv == SAR_OK)
        rv = OpenSlotApp(library, &slot);
    out.Put(rv);
    HCONTAINER kept = nullptr;
    ECCPUBLICKEYBLOB keptPublic = {};
    CK_OBJECT_HANDLE keptCert = 0, keptKey = 0, keptObject = 0;
    uint32_t keptSlotObject = 0;
    // The ids of the objects 0 this program made, by row.
    std::vector<uint32_t> firstIds(kKeptRows);
    for (uint32_t command = in.Get(); rv == SAR_OK && command != 0 && command != kNoAnswer;
         command = in.Get()) {
        const uint32_t op = command >> 16, which = (command >> 8) & 0xFF, row = command & 0xFF;
        std::string name = KeptName(row, which);
        std::vector<uint32_t> answers;
        ULONG done = SAR_FAIL;
        HCONTAINER cnt = nullptr;
        ECCPUBLICKEYBLOB pub = {};
        ULONG pubLength = sizeof(pub);
        const KeptKind kind = kKeptHandles[row].kind;
        const CK_OBJECT_CLASS cls = KeptClass(kind);
        const std::string label = KeptName(row, 0);
        // A token that draws ids at random draws the first one's for the next one.
        if (kind != kContainer && kind != kCertificateObject && op == kHold && which == 1)
            kvtest::ForceDraws(uint16_t(firstIds[row]));
        if (kind == kSlotObject && op == kHold) {
            const std::vector<BYTE> content = SlotObjectContent(row, which);
            uint32_t id = 0;
            done = slot.fn.SlotObjectCreate(slot.app, 0, uint32_t(content.size()), &id);
            if (done == SAR_OK)
                done = slot.fn.SlotObjectWrite(slot.app, id, content.data(), uint32_t(content.size()));
            if (which == 0)
                firstIds[row] = id;
            const std::vector<BYTE> value = KeptValue(row, which);
            answers.push_back(Sum(value.data(), value.size()));
        } else if (kind == kSlotObject && op == kDrop) {
            uint32_t found = 0;
            const uint32_t id = FindSlotObject(slot, row, &found);
            done = id && found == which ? slot.fn.SlotObjectDelete(slot.app, id) : SAR_FAIL;
        } else if (kind == kSlotObject && op == kLook) {
            uint32_t found = 0;
            const uint32_t id = FindSlotObject(slot, row, &found);
            const std::vector<BYTE> value = id ? KeptValue(row, found) : std::vector<BYTE>();
            done = id ? SAR_OK : SAR_FAIL;
            answers.push_back(id && found == which ? 1 : 0);
            answers.push_back(Sum(value.data(), value.size()));
            answers.push_back(0);
        } else if (kind == kSlotObject && op == kKeep) {
            done = ChangeOfItsOwn(f, app);
            uint32_t found = 0;
            keptSlotObject = FindSlotObject(slot, row, &found);
            if (done == SAR_OK && (!keptSlotObject || found != 0))
                done = SAR_FAIL;
        } else if (kind != kContainer && op == kHold) {
            CK_OBJECT_HANDLE made = 0;
            done = MakeKeptObject(p11, session, row, which, &made);
            if (which == 0)
                firstIds[row] = uint32_t(made);
            const std::vector<BYTE> value = KeptValue(row, which);
            answers.push_back(Sum(value.data(), value.size()));
        } else if (kind != kContainer && op == kDrop) {
            const CK_OBJECT_HANDLE h = FindLabelled(p11, session, cls, label);
            done = h ? p11->C_DestroyObject(session, h) : SAR_FAIL;
        } else if (kind != kContainer && op == kLook) {
            CK_RV read = CKR_OK;
            const CK_OBJECT_HANDLE h = FindLabelled(p11, session, cls, label);
            const std::vector<BYTE> value = h ? ObjectValue(p11, session, h, &read) : std::vector<BYTE>();
            done = h ? read : SAR_FAIL;
            answers.push_back(value == KeptValue(row, which) ? 1 : 0);
            answers.push_back(Sum(value.data(), value.size()));
            answers.push_back(0);
        } else if (kind != kContainer && op == kKeep) {
            done = ChangeOfItsOwn(f, app);
            keptObject = FindLabelled(p11, session, cls, label);
            if (done == SAR_OK && !keptObject)
                done = SAR_FAIL;
        } else if (op == kHold) {
            const std::vector<BYTE> &cert = KeptCertificate(row, which);
            done = f.CreateContainer(app, &name[0], &cnt);
            if (done == SAR_OK)
                done = f.GenECCKeyPair(cnt, SGD_SM2_1, &pub);
            if (done == SAR_OK)
                done = f.ImportCertificate(cnt, TRUE_, const_cast<BYTE *>(cert.data()), ULONG(cert.size()));
            answers.push_back(KeySum(pub));
        } else if (op == kDrop) {
            done = f.DeleteContainer(app, &name[0]);
        } else if (op == kLook) {
            std::vector<BYTE> cert(4096);
            ULONG certLength = ULONG(cert.size());
            done = f.OpenContainer(app, &name[0], &cnt);
            if (done == SAR_OK)
                done = f.ExportCertificate(cnt, TRUE_, cert.data(), &certLength);
            if (done == SAR_OK)
                done = f.ExportPublicKey(cnt, TRUE_, reinterpret_cast<BYTE *>(&pub), &pubLength);
            cert.resize(done == SAR_OK ? certLength : 0);
            BYTE digest[32] = {4, 5, 6};
            ECCSIGNATUREBLOB signature = {};
            answers.push_back(cert == KeptCertificate(row, which) ? 1 : 0);
            answers.push_back(KeySum(pub));
            answers.push_back(cnt ? f.ECCSignData(cnt, digest, sizeof(digest), &signature) : SAR_FAIL);
        } else if (op == kKeep) {
            done = ChangeOfItsOwn(f, app);
            if (done == SAR_OK)
                done = f.OpenContainer(app, &name[0], &kept);
            if (done == SAR_OK)
                done = f.ExportPublicKey(kept, TRUE_, reinterpret_cast<BYTE *>(&keptPublic), &pubLength);
            keptCert = FindLabelled(p11, session, CKO_CERTIFICATE, name);
            keptKey = FindLabelled(p11, session, CKO_PRIVATE_KEY, name);
            if (done == SAR_OK && (!keptCert || !keptKey))
                done = SAR_FAIL;
        } else if (op == kRelist) {
            std::vector<char> names(4096);
            ULONG size = ULONG(names.size());
            std::string next = KeptName(row, 1);
            done = ChangeOfItsOwn(f, app);
            if (done == SAR_OK && kind == kContainer)
                done = f.EnumContainer(app, names.data(), &size);
            if (done == SAR_OK && kind == kContainer)
                done = f.OpenContainer(app, &next[0], &cnt);
            CK_OBJECT_HANDLE all[64];
            CK_ULONG count = 0;
            if (done == SAR_OK && (done = p11->C_FindObjectsInit(session, nullptr, 0)) == CKR_OK) {
                done = p11->C_FindObjects(session, all, 64, &count);
                p11->C_FindObjectsFinal(session);
            }
        } else if (op == kUse) {
            BYTE digest[32] = {1, 2, 3};
            BYTE signature[128];
            CK_ULONG length = sizeof(signature);
            CK_MECHANISM sm2 = {kSm2Sm3Sign, nullptr, 0};
            std::string label = name + "-renamed";
            CK_ATTRIBUTE rename = {CKA_LABEL, &label[0], label.size()};
            std::vector<BYTE> envelope;
            switch (kKeptHandles[row].use) {
            case kImportCert:
                done = f.ImportCertificate(kept, TRUE_, const_cast<BYTE *>(KeptCertificate(row, 2).data()),
                                           ULONG(KeptCertificate(row, 2).size()));
                break;
            case kGenKeyPair:
                done = f.GenECCKeyPair(kept, SGD_SM2_1, &pub);
                break;
            case kImportKeyPair:
                envelope = KeptEnvelope(keptPublic);
                done = f.ImportECCKeyPair(kept, reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data()));
                break;
            case kSignData:
                done = f.ECCSignData(kept, digest, sizeof(digest),
                                     reinterpret_cast<ECCSIGNATUREBLOB *>(signature));
                break;
            case kDestroyCert:
                done = p11->C_DestroyObject(session, keptCert);
                break;
            case kRenameCert:
                done = p11->C_SetAttributeValue(session, keptCert, &rename, 1);
                break;
            case kDestroyKey:
                done = p11->C_DestroyObject(session, keptKey);
                break;
            case kP11Sign:
                done = p11->C_SignInit(session, &sm2, keptKey);
                if (done == CKR_OK)
                    done = p11->C_Sign(session, digest, sizeof(digest), signature, &length);
                break;
            case kSetObject: {
                // A data object's value, another object's label.
                std::vector<BYTE> value = KeptValue(row, 2);
                CK_ATTRIBUTE set =
                    kind == kDataObject ? CK_ATTRIBUTE{CKA_VALUE, value.data(), value.size()} : rename;
                done = p11->C_SetAttributeValue(session, keptObject, &set, 1);
                break;
            }
            case kDestroyObject:
                done = p11->C_DestroyObject(session, keptObject);
                break;
            case kGetObjectValue: {
                CK_RV read = CKR_OK;
                const std::vector<BYTE> value = ObjectValue(p11, session, keptObject, &read);
                done = read != CKR_OK ? read : value == KeptValue(row, 0) ? kOwnValue : kOtherValue;
                break;
            }
            case kSlotWrite: {
                const std::vector<BYTE> content = SlotObjectContent(row, 2);
                done = SlotAnswer(slot.fn.SlotObjectWrite(slot.app, keptSlotObject, content.data(),
                                                          uint32_t(content.size())));
                break;
            }
            case kSlotDelete:
                done = SlotAnswer(slot.fn.SlotObjectDelete(slot.app, keptSlotObject));
                break;
            case kSlotRead: {
                std::vector<BYTE> content(4096);
                uint32_t length = uint32_t(content.size());
                const KvResult read =
                    slot.fn.SlotObjectRead(slot.app, keptSlotObject, content.data(), &length);
                content.resize(read == 0 ? length : 0);
                done = read != 0                              ? SlotAnswer(read)
                       : content == SlotObjectContent(row, 0) ? kOwnValue
                                                              : kOtherValue;
                break;
            }
            }
        } else if (op == kLetGo) {
            done = f.CloseContainer(kept);
            kept = nullptr;
        }
        kvtest::ForgetForcedDraws();
        if (cnt)
            f.CloseContainer(cnt);
        out.Put(done);
        for (uint32_t answer : answers)
            out.Put(answer);
    }
    if (p11)
        p11->C_Finalize(nullptr);
}

// Two programs change different attributes of one token object, each
// through a handle of its own: A makes the object; B makes changes of its own
// (a public and a private file), so that its lists hold A's object, finds the
// object by its label and reads it; A sets one attribute; B sets another
// through the handle it kept; a program that comes afterwards reads both.
// Command op << 16 | row, each answered with its code; kBothSee then answers
// 1 when an object of the row's class holds both changes, and 1 when one
// holds A's; kBothCopy copies the object through B's handle, its given
// attribute set, and answers 1 when the copy holds A's change.
enum BothOp : uint32_t {
    kBothMake = 1,
    kBothKeep,
    kBothSetFirst,
    kBothSetSecond,
    kBothSee,
    kBothDrop,
    kBothCopy
};
// A certificate in two files beside its container ("<container>Cert0" its
// value, "<container>CertA0" its other attributes) is one of type-2 tokens.
enum BothKind {
    kBothData,
    kBothPrivateData,
    kBothSecretKey,
    kBothCertificate,
    kBothContainerKey,
    kBothCertFiles
};
struct BothChange {
    const char *what;
    BothKind kind;
    CK_ATTRIBUTE_TYPE first;  // A sets it
    CK_ATTRIBUTE_TYPE second; // B sets it through the handle it kept
    // The attribute a copy is given, 0 for no copy row (a certificate's copy
    // is given its own label, which names another container).
    CK_ATTRIBUTE_TYPE copyGiven = 0;
};
const BothChange kBothChanges[] = {
    {"a public data object", kBothData, CKA_VALUE, CKA_LABEL, CKA_LABEL},
    {"a private data object", kBothPrivateData, CKA_VALUE, CKA_LABEL, CKA_LABEL},
    {"a secret key", kBothSecretKey, CKA_LABEL, CKA_ID, CKA_ID},
    {"a certificate", kBothCertificate, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_LABEL},
    {"a container's private key", kBothContainerKey, CKA_SUBJECT, CKA_LABEL},
    {"a certificate kept in two files", kBothCertFiles, CKA_LABEL, CKA_ISSUER},
};
constexpr uint32_t kBothRows = sizeof(kBothChanges) / sizeof(kBothChanges[0]);

std::string BothName(uint32_t row) { return "both-" + std::to_string(row); }

std::vector<BYTE> Bytes(const std::string &text) { return std::vector<BYTE>(text.begin(), text.end()); }

CK_OBJECT_CLASS BothClass(BothKind kind)
{
    return kind == kBothSecretKey                               ? CKO_SECRET_KEY
           : kind == kBothCertificate || kind == kBothCertFiles ? CKO_CERTIFICATE
           : kind == kBothContainerKey                          ? CKO_PRIVATE_KEY
                                                                : CKO_DATA;
}

// The value of an attribute, empty when the read fails.
std::vector<BYTE> Attribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h,
                            CK_ATTRIBUTE_TYPE type)
{
    std::vector<BYTE> value(4096);
    CK_ATTRIBUTE get = {type, value.data(), value.size()};
    value.resize(p11->C_GetAttributeValue(session, h, &get, 1) == CKR_OK ? get.ulValueLen : 0);
    return value;
}

CK_RV SetAttribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h,
                   CK_ATTRIBUTE_TYPE type, const std::vector<BYTE> &value)
{
    CK_ATTRIBUTE set = {type, const_cast<BYTE *>(value.data()), value.size()};
    return p11->C_SetAttributeValue(session, h, &set, 1);
}

// A certificate in two files beside an empty container of the label's name,
// as an earlier writer left one: the value, and the other attributes in the
// token objects' flat form.
ULONG MakeCertFiles(const SkfFunctions &f, HAPPLICATION app, const std::string &label)
{
    std::vector<BYTE> attributes;
    auto put = [&](uint32_t type, const std::vector<BYTE> &value) {
        for (uint32_t word : {type, uint32_t(value.size())})
            for (int i = 0; i < 4; ++i)
                attributes.push_back(BYTE(word >> (8 * i)));
        attributes.insert(attributes.end(), value.begin(), value.end());
    };
    put(CKA_CLASS, {BYTE(CKO_CERTIFICATE), 0, 0, 0});
    put(CKA_TOKEN, {1});
    put(CKA_CERTIFICATE_TYPE, {BYTE(CKC_X_509), 0, 0, 0});
    put(CKA_LABEL, Bytes(label));
    put(CKA_SUBJECT, SubjectOf(g_keptCertificates[0]));
    HCONTAINER cnt = nullptr;
    std::string name = label;
    ULONG rv = f.CreateContainer(app, &name[0], &cnt);
    if (cnt)
        f.CloseContainer(cnt);
    const struct {
        std::string file;
        const std::vector<BYTE> &content;
    } files[] = {{label + "Cert0", g_keptCertificates[0]}, {label + "CertA0", attributes}};
    for (const auto &file : files) {
        std::string fileName = file.file;
        if (rv == SAR_OK)
            rv = f.CreateFile(app, &fileName[0], ULONG(file.content.size()), SECURE_ANYONE_ACCOUNT,
                              SECURE_ANYONE_ACCOUNT);
        if (rv == SAR_OK)
            rv = f.WriteFile(app, &fileName[0], 0, const_cast<BYTE *>(file.content.data()),
                             ULONG(file.content.size()));
    }
    return rv;
}

CK_RV MakeBothObject(Library &library, HAPPLICATION app, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session,
                     uint32_t row, CK_OBJECT_HANDLE *made)
{
    const BothKind kind = kBothChanges[row].kind;
    std::string label = BothName(row);
    if (kind == kBothCertFiles) {
        const ULONG rv = MakeCertFiles(library.fn, app, label);
        *made = rv == SAR_OK ? FindLabelled(p11, session, CKO_CERTIFICATE, label) : 0;
        return rv != SAR_OK ? CK_RV(rv) : *made ? CKR_OK : CKR_GENERAL_ERROR;
    }
    if (kind == kBothContainerKey) {
        HCONTAINER cnt = nullptr;
        ECCPUBLICKEYBLOB pub = {};
        ULONG rv = library.fn.CreateContainer(app, &label[0], &cnt);
        if (rv == SAR_OK)
            rv = library.fn.GenECCKeyPair(cnt, SGD_SM2_1, &pub);
        if (cnt)
            library.fn.CloseContainer(cnt);
        *made = rv == SAR_OK ? FindLabelled(p11, session, CKO_PRIVATE_KEY, label) : 0;
        return rv != SAR_OK ? CK_RV(rv) : *made ? CKR_OK : CKR_GENERAL_ERROR;
    }
    const CK_OBJECT_CLASS cls = BothClass(kind);
    const CK_KEY_TYPE aes = CKK_AES;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, isPrivate = kind == kBothData ? CK_FALSE : CK_TRUE;
    std::string id = kind == kBothCertificate ? label + "#1" : "id0";
    std::vector<BYTE> value = kind == kBothCertificate ? g_keptCertificates[0]
                              : kind == kBothSecretKey ? std::vector<BYTE>(16, 0x5A)
                                                       : Bytes("value0");
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof(cls)},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_LABEL, &label[0], label.size()},
                                   {CKA_VALUE, value.data(), value.size()}};
    if (cls != CKO_CERTIFICATE)
        t.push_back({CKA_PRIVATE, &isPrivate, 1});
    if (cls != CKO_DATA)
        t.push_back({CKA_ID, &id[0], id.size()});
    if (cls == CKO_SECRET_KEY)
        t.push_back({CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&aes), sizeof(aes)});
    const std::vector<BYTE> subject = cls == CKO_CERTIFICATE ? SubjectOf(value) : std::vector<BYTE>();
    if (cls == CKO_CERTIFICATE) {
        t.push_back({CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE *>(&x509), sizeof(x509)});
        t.push_back({CKA_SUBJECT, const_cast<BYTE *>(subject.data()), subject.size()});
    }
    return p11->C_CreateObject(session, t.data(), CK_ULONG(t.size()), made);
}

// A public and a private file made and deleted: changes of the program's
// own, after which its lists of both areas are the card's.
ULONG ChangesOfItsOwn(const SkfFunctions &f, HAPPLICATION app)
{
    ULONG rv = SAR_OK;
    for (ULONG rights : {SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT}) {
        char scratch[] = "both-scratch";
        if (rv == SAR_OK)
            rv = f.CreateFile(app, scratch, 16, rights, rights);
        if (rv == SAR_OK)
            rv = f.DeleteFile(app, scratch);
    }
    return rv;
}

void ChangeBoth(Library &library, Pipe &in, Pipe &out)
{
    const SkfFunctions &f = library.fn;
    HAPPLICATION app = nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    ULONG rv = OpenAppAndLogIn(library, &app, &p11, &session);
    out.Put(rv);
    CK_OBJECT_HANDLE kept = 0;
    for (uint32_t command = in.Get(); rv == SAR_OK && command != 0 && command != kNoAnswer;
         command = in.Get()) {
        const uint32_t op = command >> 16, row = command & 0xFF;
        const BothChange &change = kBothChanges[row];
        const std::vector<BYTE> mine = Bytes((op == kBothSetFirst ? "A-" : "B-") + std::to_string(row));
        std::vector<uint32_t> answers;
        CK_RV done = CKR_GENERAL_ERROR;
        if (op == kBothMake) {
            done = MakeBothObject(library, app, p11, session, row, &kept);
        } else if (op == kBothKeep) {
            done = ChangesOfItsOwn(f, app);
            kept = FindLabelled(p11, session, BothClass(change.kind), BothName(row));
            if (done == CKR_OK && !kept)
                done = CKR_GENERAL_ERROR;
            // What a program shows of the object before it changes it.
            Attribute(p11, session, kept, change.first);
            Attribute(p11, session, kept, change.second);
        } else if (op == kBothSetFirst) {
            done = SetAttribute(p11, session, kept, change.first, mine);
        } else if (op == kBothSetSecond) {
            done = SetAttribute(p11, session, kept, change.second, mine);
        } else if (op == kBothSee) {
            CK_OBJECT_CLASS cls = BothClass(change.kind);
            CK_ATTRIBUTE search = {CKA_CLASS, &cls, sizeof(cls)};
            CK_OBJECT_HANDLE found[64];
            CK_ULONG count = 0;
            if ((done = p11->C_FindObjectsInit(session, &search, 1)) == CKR_OK) {
                done = p11->C_FindObjects(session, found, 64, &count);
                p11->C_FindObjectsFinal(session);
            }
            const std::vector<BYTE> first = Bytes("A-" + std::to_string(row)),
                                    second = Bytes("B-" + std::to_string(row));
            uint32_t both = 0, firstStays = 0;
            for (CK_ULONG k = 0; k < count; ++k) {
                const bool hasFirst = Attribute(p11, session, found[k], change.first) == first;
                firstStays |= hasFirst ? 1 : 0;
                both |= hasFirst && Attribute(p11, session, found[k], change.second) == second ? 1 : 0;
            }
            answers = {both, firstStays};
        } else if (op == kBothCopy) {
            const std::vector<BYTE> given = Bytes("copy-" + std::to_string(row));
            CK_ATTRIBUTE t = {change.copyGiven, const_cast<BYTE *>(given.data()), given.size()};
            CK_OBJECT_HANDLE copy = 0;
            done = p11->C_CopyObject(session, kept, &t, 1, &copy);
            answers = {done == CKR_OK && Attribute(p11, session, copy, change.first) ==
                                             Bytes("A-" + std::to_string(row))
                           ? 1u
                           : 0u};
            std::string copied(given.begin(), given.end());
            if (done == CKR_OK && change.kind == kBothCertificate)
                f.DeleteContainer(app, &copied[0]);
            else if (done == CKR_OK)
                p11->C_DestroyObject(session, copy);
        } else if (op == kBothDrop) {
            std::string name = BothName(row), value = name + "Cert0", rest = name + "CertA0";
            if (change.kind == kBothCertFiles) {
                f.DeleteFile(app, &value[0]);
                f.DeleteFile(app, &rest[0]);
            }
            done =
                change.kind == kBothData || change.kind == kBothPrivateData || change.kind == kBothSecretKey
                    ? p11->C_DestroyObject(session, kept)
                    : CK_RV(f.DeleteContainer(app, &name[0]));
        }
        out.Put(uint32_t(done));
        for (uint32_t answer : answers)
            out.Put(answer);
    }
    if (p11)
        p11->C_Finalize(nullptr);
}

// Two changers of one data object at once, in one IPC folder (two programs,
// or two threads of one program): A sets CKA_VALUE over and over, B
// CKA_LABEL, each in a session of its own, and after each change that
// answered CKR_OK reads its attribute back. Both find the object by its
// CKA_APPLICATION, which neither changes: a type-2 token moves an object
// that changes, so that the other's handle then answers that it is invalid
// and that one finds the object again. Then each reads the object once more,
// once both are through.
constexpr uint32_t kAtOnceRounds = 20;
constexpr char kAtOnceApplication[] = "at-once";
const CK_ATTRIBUTE_TYPE kAtOnceTypes[2] = {CKA_VALUE, CKA_LABEL};

CK_OBJECT_HANDLE FindAtOnce(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_APPLICATION, const_cast<char *>(kAtOnceApplication), sizeof(kAtOnceApplication) - 1}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
        p11->C_FindObjects(session, found, 2, &count);
        p11->C_FindObjectsFinal(session);
    }
    return count == 1 ? found[0] : 0;
}

// The object's attribute as the token holds it: found again when the other
// changer moved the object between the search and the read.
std::vector<BYTE> AtOnceAttribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_ATTRIBUTE_TYPE type)
{
    for (uint32_t tries = 0; tries <= kAtOnceRounds; ++tries) {
        std::vector<BYTE> value(4096);
        CK_ATTRIBUTE get = {type, value.data(), value.size()};
        if (p11->C_GetAttributeValue(session, FindAtOnce(p11, session), &get, 1) == CKR_OK) {
            value.resize(get.ulValueLen);
            return value;
        }
    }
    return {};
}

CK_RV MakeAtOnce(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<BYTE> value = Bytes("A-none"), label = Bytes("B-none");
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &yes, 1},
        {CKA_APPLICATION, const_cast<char *>(kAtOnceApplication), sizeof(kAtOnceApplication) - 1},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE made = 0;
    return p11->C_CreateObject(session, t, 5, &made);
}

// One changer (side 0 changes CKA_VALUE, side 1 CKA_LABEL); the other is
// told and waited for through the pipes. Answers the changes that answered
// CKR_OK, those that answered CKR_OBJECT_HANDLE_INVALID, the read-backs that
// did not show its own last change, the first other answer, and 1 when the
// object holds its last change once both are through.
void ChangeAtOnce(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, int side, Pipe &toOther,
                  Pipe &fromOther, Pipe &out)
{
    const CK_ATTRIBUTE_TYPE type = kAtOnceTypes[side];
    uint32_t landed = 0, refused = 0, lost = 0, other = 0;
    std::vector<BYTE> last = Bytes(side == 0 ? "A-none" : "B-none");
    CK_OBJECT_HANDLE h = FindAtOnce(p11, session);
    for (uint32_t i = 0; i < kAtOnceRounds; ++i) {
        const std::vector<BYTE> value = Bytes((side == 0 ? "A-" : "B-") + std::to_string(i));
        const CK_RV rv = SetAttribute(p11, session, h, type, value);
        if (rv == CKR_OK) {
            ++landed;
            last = value;
            if (AtOnceAttribute(p11, session, type) != last)
                ++lost;
        } else if (rv == CKR_OBJECT_HANDLE_INVALID) {
            ++refused;
        } else if (other == 0) {
            other = uint32_t(rv);
        }
        h = FindAtOnce(p11, session);
    }
    toOther.Put(1);
    fromOther.Get();
    const bool stays = AtOnceAttribute(p11, session, type) == last;
    for (uint32_t v : {landed, refused, lost, other, stays ? 1u : 0u})
        out.Put(v);
}

// The two changers as two programs of one IPC folder and shared memory of
// their own (the second forked before either starts the library) or as two
// threads of one program; out[side] gets each one's answers, first the code
// of its start.
pid_t ChangersAtOnce(bool threads, Pipe (&out)[2])
{
    const pid_t pid = fork();
    if (pid != 0) {
        for (Pipe &o : out)
            o.Close(1);
        return pid;
    }
    for (Pipe &o : out)
        o.Close(0);
    alarm(kChildSeconds);
    if (!kvtest::EnterOwnIpc()) {
        for (Pipe &o : out)
            o.Put(kNoOwnIpc);
        _exit(0);
    }
    Pipe made, through[2];
    const pid_t second = threads ? 1 : fork();
    const int side = second == 0 ? 1 : 0;
    Library library;
    std::string missing;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE sessions[2] = {};
    CK_SLOT_ID slot = 0;
    CK_RV rv =
        library.Load(&missing) ? OpenSession(library, &p11, &sessions[side], &slot) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK)
        rv = p11->C_Login(sessions[side], CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin));
    if (rv == CKR_OK && threads)
        rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &sessions[1]);
    if (side == 0) {
        if (rv == CKR_OK)
            rv = MakeAtOnce(p11, sessions[0]);
        made.Put(uint32_t(rv));
    } else if (rv == CKR_OK) {
        rv = CK_RV(made.Get());
    }
    for (int s = 0; s < 2; ++s)
        if (threads || s == side)
            out[s].Put(uint32_t(rv));
    if (rv == CKR_OK && threads) {
        std::thread other([&] { ChangeAtOnce(p11, sessions[1], 1, through[1], through[0], out[1]); });
        ChangeAtOnce(p11, sessions[0], 0, through[0], through[1], out[0]);
        other.join();
    } else if (rv == CKR_OK) {
        ChangeAtOnce(p11, sessions[side], side, through[side], through[1 - side], out[side]);
    }
    if (p11)
        p11->C_Finalize(nullptr);
    if (side == 0 && !threads)
        waitpid(second, nullptr, 0);
    _exit(0);
}

// The token kinds the two-program tables run on.
struct TokenKind {
    uint32_t type;
    const char *create;
};
constexpr TokenKind kBothTokens[] = {
    {1, "kind=hid1 pid=0xD022 card=type1"},
    {2, "kind=hid2 pid=0xC10F card=type2"},
};

// Two programs of IPC folders of their own, each running the same body.
struct TwoPrograms {
    Pipe to[2], from[2];
    pid_t pids[2] = {};
};

class TwoProgramsTest : public dlg::VtokenDialogTest {
protected:
    // The kept-handle rows from first to before end, on both token types.
    void KeptHandlesActOnNoOther(uint32_t first, uint32_t end);
    // A token of the kind with the user and SO PINs (type 2: in the
    // application the programs open); its id.
    uint32_t MakeToken(const TokenKind &token)
    {
        const uint32_t id = Create(token.create);
        const std::string card = "card id=" + std::to_string(id) + " op=";
        if (token.type == 1)
            Ok(card + "set user_pin=" + kUserPin + " so_pin=" + kSoPin + " pins_reset=1");
        else
            Ok(card + "app name=" + kType2App + " so=" + kSoPin + " user=" + kUserPin + " tries=6");
        return id;
    }
    // Starts both programs on body; false (with the failure reported) when
    // one could not get IPC objects of its own or open the token.
    static bool Start(TwoPrograms &two, void (*body)(Library &, Pipe &, Pipe &))
    {
        for (int p = 0; p < 2; ++p) {
            Pipe &in = two.to[p], &out = two.from[p];
            two.pids[p] = Program(in, out, [&](Library &library) { body(library, in, out); });
            const uint32_t opened = out.Get();
            EXPECT_NE(kNoOwnIpc, opened) << "no IPC objects of its own";
            EXPECT_EQ(SAR_OK, opened) << std::hex << opened;
            if (opened != SAR_OK)
                return false;
        }
        return true;
    }
    // Tells both programs to end and sees them end well.
    static void End(TwoPrograms &two)
    {
        for (int p = 0; p < 2; ++p) {
            two.to[p].Put(0);
            EXPECT_EQ(0, Reap(two.pids[p]));
        }
    }
};

TEST_F(TwoProgramsTest, Type1FileWritesAndObjectCreatesOfTwoProgramsBothLand)
{
    const uint32_t id = Create("kind=hid1 pid=0xD022 card=type1");
    Ok("card id=" + std::to_string(id) + " op=set user_pin=" + kUserPin + " so_pin=" + kSoPin +
       " pins_reset=1");

    Pipe toWriter, fromWriter;
    const pid_t writer = Program(
        toWriter, fromWriter, [&](Library &library) { WriteFileOverAndOver(library, toWriter, fromWriter); });
    const uint32_t created = fromWriter.Get();
    ASSERT_NE(kNoOwnIpc, created) << "the writer could not get IPC objects of its own";
    ASSERT_EQ(SAR_OK, created) << std::hex << created;
    ASSERT_EQ(SAR_OK, fromWriter.Get());

    // The other program starts; then the writer writes on while it creates
    // its objects.
    Pipe toCreator, fromCreator;
    const pid_t creator = Program(toCreator, fromCreator,
                                  [&](Library &library) { CreateObjects(library, toCreator, fromCreator); });
    EXPECT_EQ(CKR_OK, fromCreator.Get()) << "its session";
    EXPECT_EQ(CKR_OK, fromCreator.Get()) << "its login";
    toWriter.Put(1);
    toCreator.Put(1);
    std::vector<uint32_t> creates;
    for (int i = 0; i < kCreates; ++i)
        creates.push_back(fromCreator.Get());
    EXPECT_EQ(0, Reap(creator));
    toWriter.Put(1);
    const uint32_t rounds = fromWriter.Get(), last = fromWriter.Get();
    const uint32_t failures = fromWriter.Get(), firstFailure = fromWriter.Get();
    EXPECT_EQ(0, Reap(writer));
    for (int i = 0; i < kCreates; ++i)
        EXPECT_EQ(CKR_OK, creates[i]) << "create " << i << std::hex << " rv 0x" << creates[i];
    EXPECT_EQ(0u, failures) << std::hex << "first failed write 0x" << firstFailure;
    EXPECT_LT(0u, rounds);

    Pipe toLooker, fromLooker;
    const pid_t looker = Program(toLooker, fromLooker,
                                 [&](Library &library) { LookAtTheCard(library, toLooker, fromLooker); });
    EXPECT_EQ(CKR_OK, fromLooker.Get()) << "the search of the data objects";
    const uint32_t whole = fromLooker.Get();
    for (int i = 0; i < kCreates; ++i)
        if (creates[i] == CKR_OK)
            EXPECT_TRUE(whole & (1u << i)) << "object " << i << " was created but is not on the card as made";
    EXPECT_EQ(SAR_OK, fromLooker.Get()) << "the file list";
    EXPECT_EQ(SAR_OK, fromLooker.Get()) << "reading the file";
    toLooker.Put(last);
    EXPECT_EQ(1u, fromLooker.Get()) << "the file holds what its last write wrote (round " << last << ")";
    EXPECT_EQ(0, Reap(looker));
}

// A program with IPC of its own that uses the library's SKF functions step by
// step on the tokens the test made (in the order it lists them). Each step
// answers its result and the milliseconds it took, "rv ms".
class SkfProgram {
public:
    enum Step : size_t {
        kStart,     // lists the tokens and connects each: "rv serial,serial,..."
        kLock0,     // SKF_LockDev of token 0 with the program's time-out
        kLock1,     // the same of token 1
        kLockEver0, // SKF_LockDev of token 0 without a time limit
        kUnlock0,
        kUnlock1,
        kSend0, // a card command on token 0 (8 random bytes)
        kSend1,
        kDisconnect0,
        kExit, // exit() with whatever it holds
        kStepCount
    };

    // ownIpc false: the program shares the test's IPC folder.
    SkfProgram(size_t tokens, ULONG timeoutMs, bool ownIpc = true) : child_(Steps(tokens, timeoutMs), ownIpc)
    {
    }
    bool Started() const { return child_.Started(); }
    pid_t Pid() const { return child_.Pid(); }
    std::string Run(Step step) { return child_.Run(step); }
    bool Send(Step step) { return child_.Send(step); }
    std::string Answer() { return child_.Answer(); }
    int End() { return child_.End(); }

private:
    struct State {
        Library library;
        std::vector<DEVHANDLE> devs;
    };

    static std::string Timed(const std::function<ULONG()> &call)
    {
        const auto start = std::chrono::steady_clock::now();
        const ULONG rv = call();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        char text[48];
        snprintf(text, sizeof(text), "%08lX %lld", (unsigned long)rv, (long long)ms.count());
        return text;
    }

    static std::vector<kvtest::StepChild::Step> Steps(size_t tokens, ULONG timeoutMs)
    {
        auto st = std::make_shared<State>();
        auto dev = [st](size_t i) { return i < st->devs.size() ? st->devs[i] : nullptr; };
        auto lock = [st, dev](size_t i, ULONG t) {
            return [st, dev, i, t] { return Timed([&] { return st->library.fn.LockDev(dev(i), t); }); };
        };
        auto unlock = [st, dev](size_t i) {
            return [st, dev, i] { return Timed([&] { return st->library.fn.UnlockDev(dev(i)); }); };
        };
        auto send = [st, dev](size_t i) {
            return [st, dev, i] {
                return Timed([&] {
                    BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x08};
                    BYTE answer[64];
                    ULONG len = sizeof(answer);
                    return st->library.fn.Transmit(dev(i), command, sizeof(command), answer, &len);
                });
            };
        };
        std::vector<kvtest::StepChild::Step> steps(kStepCount);
        steps[kStart] = [st, tokens] {
            // A program that hangs ends by itself: the test then sees no answer.
            alarm(kProgramSeconds);
            std::string missing;
            if (!st->library.Load(&missing))
                return std::string("no library");
            std::vector<char> names(4096);
            ULONG rv = SAR_FAIL, size = 0;
            for (int i = 0; i < kListPolls; ++i) {
                size = ULONG(names.size());
                rv = st->library.fn.EnumDev(TRUE_, names.data(), &size);
                if (rv == SAR_OK && size >= 16 * tokens + 1)
                    break;
                usleep(kListPollUs);
            }
            std::string serials;
            for (size_t at = 0; rv == SAR_OK && at + 1 < size && names[at]; at += strlen(&names[at]) + 1) {
                DEVHANDLE d = nullptr;
                DEVINFO info = {};
                rv = st->library.fn.ConnectDev(&names[at], &d);
                if (rv == SAR_OK)
                    rv = st->library.fn.GetDevInfo(d, &info);
                st->devs.push_back(d);
                serials +=
                    std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber))) +
                    ",";
            }
            char head[16];
            snprintf(head, sizeof(head), "%08lX ", (unsigned long)rv);
            return head + serials;
        };
        steps[kLock0] = lock(0, timeoutMs);
        steps[kLock1] = lock(1, timeoutMs);
        steps[kLockEver0] = lock(0, 0xFFFFFFFF);
        steps[kUnlock0] = unlock(0);
        steps[kUnlock1] = unlock(1);
        steps[kSend0] = send(0);
        steps[kSend1] = send(1);
        steps[kDisconnect0] = [st, dev] {
            return Timed([&] { return st->library.fn.DisConnectDev(dev(0)); });
        };
        steps[kExit] = []() -> std::string { exit(0); };
        return steps;
    }

    kvtest::StepChild child_;
};

// The SAR code of a step's answer, and the milliseconds it took.
ULONG Rv(const std::string &answer) { return ULONG(strtoul(answer.c_str(), nullptr, 16)); }
long Ms(const std::string &answer)
{
    const size_t space = answer.find(' ');
    return space == std::string::npos ? -1 : strtol(answer.c_str() + space + 1, nullptr, 10);
}

// How much later than its time-out a busy lock may answer under load.
constexpr long kLateMs = 1500;

class TwoProgramsLockTest : public TwoProgramsTest {
protected:
    // A type-2 token with the serial given, plugged.
    uint32_t Type2(const std::string &serial, const std::string &ports)
    {
        const uint32_t id = Create("kind=hid2 pid=0xC10F card=type2 ports=" + ports);
        Ok("card id=" + std::to_string(id) + " op=set serial=" + serial);
        return id;
    }
};

// How a program's lock ends.
struct LockEnd {
    const char *name;
    SkfProgram::Step step; // kStepCount: the program is killed
};

void PrintTo(const LockEnd &end, std::ostream *out) { *out << end.name; }

class LockEndTest : public TwoProgramsLockTest, public ::testing::WithParamInterface<LockEnd> {};

// SKF_LockDev of a program with IPC of its own claims the token against every
// other program within its time-out: while another program holds it, a lock
// with a time-out answers busy once its time is up, and under a lock without
// one the first card command goes through once the holder lets go, whichever
// way it lets go.
TEST_P(LockEndTest, LockDevClaimsTheTokenWithinItsTimeOutAgainstAnotherProgram)
{
    Type2("LOCKONE", "3");
    SkfProgram holder(1, 5000), other(1, 300);
    ASSERT_TRUE(holder.Started() && other.Started());
    ASSERT_EQ("00000000 LOCKONE,", holder.Run(SkfProgram::kStart));
    ASSERT_EQ("00000000 LOCKONE,", other.Run(SkfProgram::kStart));
    ASSERT_EQ(SAR_OK, Rv(holder.Run(SkfProgram::kLock0)));

    const std::string busy = other.Run(SkfProgram::kLock0);
    EXPECT_EQ(SAR_TIMEOUTERR, Rv(busy)) << busy;
    EXPECT_LE(290, Ms(busy)) << busy;
    EXPECT_GT(300 + kLateMs, Ms(busy)) << busy;
    // The holder's own calls never wait for the other program.
    const std::string own = holder.Run(SkfProgram::kSend0);
    EXPECT_EQ(SAR_OK, Rv(own)) << own;
    EXPECT_GT(kLateMs, Ms(own)) << own;

    // Under a lock without a limit the first card command waits for the
    // holder: it has tried the token before the holder lets go, and goes
    // through after.
    ASSERT_EQ(SAR_OK, Rv(other.Run(SkfProgram::kLockEver0)));
    const long long tried = Counter("calls.claim_interface");
    ASSERT_TRUE(other.Send(SkfProgram::kSend0));
    for (int i = 0; i < 2000 && Counter("calls.claim_interface") < tried + 3; ++i)
        usleep(5000);
    ASSERT_LE(tried + 3, Counter("calls.claim_interface")) << "the waiting command never tried the token";
    if (GetParam().step == SkfProgram::kStepCount) {
        kill(holder.Pid(), SIGKILL);
    } else {
        const std::string ended = holder.Run(GetParam().step);
        if (GetParam().step != SkfProgram::kExit)
            EXPECT_EQ(SAR_OK, Rv(ended)) << ended;
    }
    const std::string waited = other.Answer();
    EXPECT_EQ(SAR_OK, Rv(waited)) << waited;
    const std::string sent = other.Run(SkfProgram::kSend0);
    EXPECT_EQ(SAR_OK, Rv(sent)) << sent;
    EXPECT_EQ(SAR_OK, Rv(other.Run(SkfProgram::kUnlock0)));
    holder.End();
    EXPECT_EQ(0, other.End());
}

const LockEnd kLockEnds[] = {
    {"Unlock", SkfProgram::kUnlock0},
    {"Disconnect", SkfProgram::kDisconnect0},
    {"Exit", SkfProgram::kExit},
    {"Kill", SkfProgram::kStepCount},
};
INSTANTIATE_TEST_SUITE_P(Ends, LockEndTest, ::testing::ValuesIn(kLockEnds),
                         [](const ::testing::TestParamInfo<LockEnd> &info) { return info.param.name; });

// While another program holds the token, a lock with a time-out answers busy
// within that time plus a tenth and 20 ms: SKF_LockDev(t) and the Slot API's
// SlotLockTimeout(t), of a program that shares the holder's IPC folder (its
// lock waits in the named slot mutex) and of one with IPC of its own (it
// waits for the device's claim). Each answer is "rv microseconds".
TEST_F(TwoProgramsLockTest, ABusyLockAnswersWithinItsTimeOut)
{
    Type2("BUSYLOCK", "8");
    constexpr ULONG kTimeOuts[] = {100, 500, 2000};
    SkfProgram holder(1, 5000, false);
    auto waiterSteps = [&kTimeOuts] {
        auto library = std::make_shared<Library>();
        auto dev = std::make_shared<DEVHANDLE>(nullptr);
        auto slot = std::make_shared<BlkSlotFunTag>();
        auto slotId = std::make_shared<uint32_t>(0);
        std::vector<kvtest::StepChild::Step> steps;
        steps.push_back([library, dev, slot, slotId]() -> std::string {
            alarm(kProgramSeconds);
            std::string missing;
            if (!library->Load(&missing))
                return "no library";
            std::vector<char> names(4096);
            ULONG size = ULONG(names.size());
            ULONG rv = library->fn.EnumDev(TRUE_, names.data(), &size);
            if (rv == SAR_OK)
                rv = library->fn.ConnectDev(names.data(), dev.get());
            *slotId = SlotOfName(names.data());
            auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(
                dlsym(library->module, "SlotGetFunctionList"));
            slot->u4Size = sizeof(*slot);
            if (rv == SAR_OK && (!get || get(slot.get()) != 0))
                rv = SAR_FAIL;
            return std::to_string(rv);
        });
        for (ULONG timeOut : kTimeOuts) {
            auto timed = [](const std::function<uint32_t()> &lock) {
                const auto start = std::chrono::steady_clock::now();
                const uint32_t rv = lock();
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                char text[48];
                snprintf(text, sizeof(text), "%08X %lld", rv, (long long)us.count());
                return std::string(text);
            };
            steps.push_back([library, dev, timeOut, timed] {
                return timed([&] { return uint32_t(library->fn.LockDev(*dev, timeOut)); });
            });
            steps.push_back([slot, slotId, timeOut, timed] {
                return timed([&] { return slot->SlotLockTimeout(*slotId, timeOut); });
            });
        }
        return steps;
    };
    // The programs list the token before it is held: a start waits for the
    // holder of a token it attaches.
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ("00000000 BUSYLOCK,", holder.Run(SkfProgram::kStart));
    kvtest::StepChild waiters[] = {kvtest::StepChild(waiterSteps(), false),
                                   kvtest::StepChild(waiterSteps(), true)};
    for (kvtest::StepChild &waiter : waiters) {
        ASSERT_TRUE(waiter.Started());
        ASSERT_EQ("0", waiter.Run(0));
    }
    ASSERT_EQ(SAR_OK, Rv(holder.Run(SkfProgram::kLock0)));
    ASSERT_EQ(SAR_OK, Rv(holder.Run(SkfProgram::kSend0)));
    const struct {
        const char *name;
        ULONG busy;
    } locks[] = {{"SKF_LockDev", SAR_TIMEOUTERR}, {"SlotLockTimeout", KV_ERR_SLOT_LOCK_TIMEOUT}};
    for (kvtest::StepChild &waiter : waiters) {
        SCOPED_TRACE(&waiter == &waiters[1] ? "a program with IPC of its own"
                                            : "a program of the holder's IPC folder");
        size_t step = 1;
        for (ULONG timeOut : kTimeOuts) {
            for (const auto &lock : locks) {
                // A lock answered late is tried again, twice at most: a wait
                // that is late by its own count is late every time, one the
                // machine's load delayed rarely twice more.
                const long boundUs = long(timeOut + timeOut / 10 + 20) * 1000;
                std::string busy = waiter.Run(step);
                for (int i = 1; i < 3 && Ms(busy) > boundUs; ++i) {
                    const std::string again = waiter.Run(step);
                    if (Ms(again) < Ms(busy))
                        busy = again;
                }
                ++step;
                SCOPED_TRACE(std::string(lock.name) + " " + std::to_string(timeOut) + " ms: " + busy);
                EXPECT_EQ(lock.busy, Rv(busy));
                const long us = Ms(busy); // the second number, microseconds here
                EXPECT_LE(long(timeOut) * 1000 - 1000, us);
                EXPECT_GE(boundUs, us);
            }
        }
    }
    EXPECT_EQ(SAR_OK, Rv(holder.Run(SkfProgram::kUnlock0)));
    EXPECT_EQ(0, holder.End());
    for (kvtest::StepChild &waiter : waiters)
        EXPECT_EQ(0, waiter.End());
}

// Two programs with IPC of their own lock two tokens in opposite order: each
// second lock answers busy within its time-out, each program's calls on the
// token it holds go through at once, and once one lets go the other takes it.
TEST_F(TwoProgramsLockTest, TwoProgramsLockingTwoTokensInOppositeOrderBothGoOn)
{
    Type2("ORDERA", "4");
    Type2("ORDERB", "5");
    constexpr ULONG kTimeOut = 1000;
    SkfProgram first(2, kTimeOut), second(2, kTimeOut);
    ASSERT_TRUE(first.Started() && second.Started());
    const std::string tokens = first.Run(SkfProgram::kStart);
    ASSERT_EQ(0u, Rv(tokens)) << tokens;
    ASSERT_EQ(tokens, second.Run(SkfProgram::kStart)) << "both list the tokens in one order";

    ASSERT_EQ(SAR_OK, Rv(first.Run(SkfProgram::kLock0)));
    ASSERT_EQ(SAR_OK, Rv(second.Run(SkfProgram::kLock1)));
    ASSERT_TRUE(first.Send(SkfProgram::kLock1));
    ASSERT_TRUE(second.Send(SkfProgram::kLock0));
    for (SkfProgram *p : {&first, &second}) {
        const std::string busy = p->Answer();
        EXPECT_EQ(SAR_TIMEOUTERR, Rv(busy)) << busy;
        EXPECT_GT(long(kTimeOut) + kLateMs, Ms(busy)) << busy;
    }
    for (auto run :
         {std::make_pair(&first, SkfProgram::kSend0), std::make_pair(&second, SkfProgram::kSend1)}) {
        const std::string sent = run.first->Run(run.second);
        EXPECT_EQ(SAR_OK, Rv(sent)) << sent;
        EXPECT_GT(kLateMs, Ms(sent)) << sent;
    }
    EXPECT_EQ(SAR_OK, Rv(second.Run(SkfProgram::kUnlock1)));
    EXPECT_EQ(SAR_OK, Rv(first.Run(SkfProgram::kLock1)));
    EXPECT_EQ(SAR_OK, Rv(first.Run(SkfProgram::kSend1)));
    EXPECT_EQ(SAR_OK, Rv(first.Run(SkfProgram::kUnlock1)));
    EXPECT_EQ(SAR_OK, Rv(first.Run(SkfProgram::kUnlock0)));
    EXPECT_EQ(0, first.End());
    EXPECT_EQ(0, second.End());
}

// How a program starts while a type-2 token another program holds is pulled.
struct PulledStart {
    const char *name;
    bool skf;      // SKF_EnumDev, or else C_Initialize and C_GetSlotList
    bool plugBack; // the token comes back while the start still waits
};

void PrintTo(const PulledStart &start, std::ostream *out) { *out << start.name; }

class PulledStartTest : public TwoProgramsLockTest, public ::testing::WithParamInterface<PulledStart> {};

// A program's start lists the tokens and waits for the one another program
// holds; that token is pulled meanwhile (and may come back). The start
// succeeds with the tokens that are there, the type-1 token beside it
// included, and a later list finds a token that came back.
TEST_P(PulledStartTest, AStartWhoseHeldTokenIsPulledListsTheTokensThatAreThere)
{
    // Listed first, so that the held token is the last one the start attaches.
    Create("kind=hid1 pid=0xD022 card=type1 ports=6");
    const uint32_t pulled = Type2("PULLED", "7");
    const bool skf = GetParam().skf;
    SkfProgram holder(2, 0xFFFFFFFF);
    // The starting program: its start answers "rv count", a later list its count.
    auto count = std::make_shared<CK_FUNCTION_LIST_PTR>(nullptr);
    auto library = std::make_shared<Library>();
    kvtest::StepChild starting(
        {[library, count, skf] {
             alarm(kProgramSeconds);
             std::string missing;
             if (!library->Load(&missing))
                 return std::string("no library");
             unsigned long rv = 0, n = 0;
             if (skf) {
                 std::vector<char> names(4096);
                 ULONG size = ULONG(names.size());
                 rv = library->fn.EnumDev(TRUE_, names.data(), &size);
                 n = size > 1 ? (size - 1) / 16 : 0;
             } else {
                 auto getList =
                     reinterpret_cast<CK_C_GetFunctionList>(dlsym(library->module, "C_GetFunctionList"));
                 rv = getList ? getList(count.get()) : CKR_GENERAL_ERROR;
                 if (rv == CKR_OK)
                     rv = (*count)->C_Initialize(nullptr);
                 CK_SLOT_ID ids[8];
                 CK_ULONG listed = 8;
                 if (rv == CKR_OK)
                     rv = (*count)->C_GetSlotList(CK_TRUE, ids, &listed);
                 n = rv == CKR_OK ? listed : 0;
             }
             return std::to_string(rv) + " " + std::to_string(n);
         },
         [library, count, skf, plugBack = GetParam().plugBack] {
             // A token that came back is listed once it is attached.
             unsigned long n = 0;
             for (int i = 0; i < (plugBack ? kListPolls : 1) && n < 2; ++i) {
                 if (skf) {
                     std::vector<char> names(4096);
                     ULONG size = ULONG(names.size());
                     n = library->fn.EnumDev(TRUE_, names.data(), &size) == SAR_OK && size > 1
                             ? (size - 1) / 16
                             : 0;
                 } else {
                     CK_SLOT_ID ids[8];
                     CK_ULONG listed = 8;
                     n = (*count)->C_GetSlotList(CK_TRUE, ids, &listed) == CKR_OK ? listed : 0;
                 }
                 if (plugBack && n < 2)
                     usleep(kListPollUs);
             }
             if (!skf)
                 (*count)->C_Finalize(nullptr);
             return std::to_string(n);
         }},
        true);
    ASSERT_TRUE(holder.Started() && starting.Started());

    // The holder keeps the type-2 token with a card command under its lock.
    const std::string tokens = holder.Run(SkfProgram::kStart);
    ASSERT_EQ(0u, Rv(tokens)) << tokens;
    ASSERT_NE(std::string::npos, tokens.find("PULLED,")) << tokens;
    const bool first = tokens.compare(9, 7, "PULLED,") == 0;
    ASSERT_EQ(SAR_OK, Rv(holder.Run(first ? SkfProgram::kLock0 : SkfProgram::kLock1)));
    ASSERT_EQ(SAR_OK, Rv(holder.Run(first ? SkfProgram::kSend0 : SkfProgram::kSend1)));

    // The start waits for it; the token is pulled once it has tried.
    const long long tried = Counter("calls.claim_interface");
    ASSERT_TRUE(starting.Send(0));
    for (int i = 0; i < 4000 && Counter("calls.claim_interface") < tried + 5; ++i)
        usleep(5000);
    ASSERT_LE(tried + 5, Counter("calls.claim_interface")) << "the start never tried the held token";
    Ok("unplug id=" + std::to_string(pulled));
    if (GetParam().plugBack)
        Ok("plug id=" + std::to_string(pulled));
    const std::string started = starting.Answer();
    const size_t space = started.find(' ');
    ASSERT_NE(std::string::npos, space) << started;
    EXPECT_EQ("0", started.substr(0, space)) << "the start failed: " << started;
    EXPECT_LE(1, atoi(started.c_str() + space + 1)) << "the type-1 token is listed: " << started;
    holder.End();
    const std::string later = starting.Run(1);
    EXPECT_EQ(GetParam().plugBack ? "2" : "1", later);
    EXPECT_EQ(0, starting.End());
}

const PulledStart kPulledStarts[] = {
    {"Pkcs11", false, false},
    {"Pkcs11PlugBack", false, true},
    {"Skf", true, false},
    {"SkfPlugBack", true, true},
};
INSTANTIATE_TEST_SUITE_P(Starts, PulledStartTest, ::testing::ValuesIn(kPulledStarts),
                         [](const ::testing::TestParamInfo<PulledStart> &info) { return info.param.name; });

// Two programs, each with caches of its own and an application kept open,
// make containers with a certificate and delete them in turn, each while
// it still keeps what it read before the other's last change: every call
// succeeds, and a program started afterwards lists exactly the containers
// made and not deleted, each with its own certificate. Both token types.
TEST_F(TwoProgramsTest, ContainersOfTwoProgramsMadeAndDeletedInTurnAllStay)
{
    const struct {
        int program; // 0 or 1
        uint32_t make;
        uint32_t container;
    } steps[] = {
        {0, 1, 0}, {1, 1, 1}, {0, 1, 2}, {1, 1, 3}, {0, 2, 0}, {1, 2, 1},
        {0, 1, 4}, {1, 1, 5}, {1, 2, 3}, {0, 2, 2}, {0, 1, 6}, {1, 1, 7},
    };
    const uint32_t kept = 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7;
    for (const TokenKind &token : kBothTokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        // On type 1 each deletion waits for the token's confirmation under a
        // window, which each program's own dialog server shows.
        const uint32_t id = MakeToken(token);
        Pipe to[2], from[2];
        pid_t programs[2];
        for (int p = 0; p < 2; ++p) {
            programs[p] = Program(to[p], from[p], [&, p](Library &library) {
                MakeAndDeleteContainers(library, to[p], from[p]);
            });
            const uint32_t opened = from[p].Get();
            ASSERT_NE(kNoOwnIpc, opened) << "no IPC objects of its own";
            ASSERT_EQ(SAR_OK, opened) << std::hex << opened;
        }
        for (const auto &step : steps) {
            SCOPED_TRACE("program " + std::to_string(step.program) +
                         (step.make == 1 ? " makes " : " deletes ") + ContainerName(step.container));
            to[step.program].Put(step.make << 16 | step.container);
            const uint32_t rv = from[step.program].Get();
            EXPECT_EQ(SAR_OK, rv) << std::hex << rv;
        }
        for (int p = 0; p < 2; ++p) {
            to[p].Put(0);
            EXPECT_EQ(0, Reap(programs[p]));
        }
        if (token.type == 1) {
            // Each program's four deletions ran under an erase confirmation
            // (kind 5) that a dialog server ended: one server per program.
            auto erases = [](const std::vector<dlg::ControlLine> &log) {
                size_t n = 0;
                for (const dlg::ControlLine &line : log)
                    n += line.word == "req" && line.Number("type") == 2 && line.Number("w0") == 5;
                return n;
            };
            dialogs_->WaitFor([&](const std::vector<dlg::ControlLine> &log) { return erases(log) >= 4; },
                              60000);
            EXPECT_EQ(4u, erases(dialogs_->Log())) << "erase confirmations";
            EXPECT_EQ(2u, dialogs_->Log("hello").size()) << "dialog servers";
        }
        Pipe toLater, fromLater;
        const pid_t later = Program(toLater, fromLater,
                                    [&](Library &library) { ListContainers(library, toLater, fromLater); });
        EXPECT_EQ(SAR_OK, fromLater.Get()) << "the container list";
        EXPECT_EQ(kept, fromLater.Get()) << "containers listed with their own certificate";
        EXPECT_EQ(4u, fromLater.Get()) << "containers listed";
        EXPECT_EQ(0, Reap(later));
        Ok("unplug id=" + std::to_string(id));
    }
}

// Two programs, each with caches of its own and an application kept open:
// one writes small files (of one block, or of a few) with SKF_WriteFile,
// in one call or in several, while the other keeps them read; after a
// change of its own, the other reads each file as last written.
TEST_F(TwoProgramsTest, Type1SmallFilesWrittenByAnotherProgramAreReadAnew)
{
    const uint32_t id = Create("kind=hid1 pid=0xD022 card=type1");
    Ok("card id=" + std::to_string(id) + " op=set user_pin=" + kUserPin + " so_pin=" + kSoPin +
       " pins_reset=1");
    Pipe to[2], from[2];
    pid_t programs[2];
    for (int p = 0; p < 2; ++p) {
        programs[p] =
            Program(to[p], from[p], [&, p](Library &library) { KeepFiles(library, to[p], from[p]); });
        const uint32_t opened = from[p].Get();
        ASSERT_NE(kNoOwnIpc, opened) << "no IPC objects of its own";
        ASSERT_EQ(SAR_OK, opened) << std::hex << opened;
    }
    auto ask = [&](int p, uint32_t op, uint32_t round, uint32_t row) {
        to[p].Put(op << 16 | round << 8 | row);
        return from[p].Get();
    };
    for (uint32_t row = 0; row < sizeof(kKeptFiles) / sizeof(kKeptFiles[0]); ++row) {
        SCOPED_TRACE(kKeptFiles[row].what);
        ASSERT_EQ(SAR_OK, ask(0, 1, 0, row)) << "made and written";
        ASSERT_EQ(1u, ask(1, 3, 0, row)) << "read by the other program";
        for (uint32_t round = 1; round <= kKeptFiles[row].writes; ++round)
            ASSERT_EQ(SAR_OK, ask(0, 2, round, row)) << "round " << round;
        EXPECT_EQ(1u, ask(1, 3, kKeptFiles[row].writes, row)) << "read anew by the other program";
    }
    for (int p = 0; p < 2; ++p) {
        to[p].Put(0);
        EXPECT_EQ(0, Reap(programs[p]));
    }
}

// One program makes a file or a container; the other makes a change of its
// own, lists the files and reads it, keeping the tables it read. The first deletes it and
// makes another, which takes its number (its file id, or its container's
// record), in some rows after others made there and deleted again, so that
// the tables look as the keeper read them. A delete, write, read or open by the old name in the keeping
// program then finds nothing and answers SAR_FAIL, as a name never made
// does, and the card holds the other program's new file or container whole.
// Both token types.
TEST_F(TwoProgramsTest, ANameAnotherProgramDeletedFindsNothingThoughItsNumberWasTakenAgain)
{
    for (const TokenKind &token : kBothTokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        const uint32_t id = MakeToken(token);
        // Program 0 makes and deletes, program 1 keeps.
        Pipe to[2], from[2];
        pid_t programs[2];
        for (int p = 0; p < 2; ++p) {
            programs[p] = Program(to[p], from[p],
                                  [&, p](Library &library) { UseReusedNames(library, to[p], from[p]); });
            const uint32_t opened = from[p].Get();
            ASSERT_NE(kNoOwnIpc, opened) << "no IPC objects of its own";
            ASSERT_EQ(SAR_OK, opened) << std::hex << opened;
        }
        // The code and whether the content read is the one made.
        auto ask = [&](int p, uint32_t op, uint32_t which, uint32_t row) {
            to[p].Put(op << 16 | which << 8 | row);
            const uint32_t rv = from[p].Get();
            return std::make_pair(rv, from[p].Get());
        };
        const auto done = std::make_pair(uint32_t(SAR_OK), 0u), whole = std::make_pair(uint32_t(SAR_OK), 1u);
        for (uint32_t row = 0; row < sizeof(kReusedNames) / sizeof(kReusedNames[0]); ++row) {
            if (token.type == 2 && !kReusedNames[row].type2)
                continue;
            SCOPED_TRACE(kReusedNames[row].what);
            const struct {
                int program;
                ReusedOp op;
                uint32_t which;
                std::pair<uint32_t, uint32_t> answer;
                const char *what;
            } before[] = {
                {0, kMake, 0, done, "made"},
                {1, kList, 0, done, "a change of the keeper's own and the file list"},
                {1, kRead, 0, whole, "read by the keeper"},
                {0, kDelete, 0, done, "deleted"},
            };
            bool ready = true;
            for (const auto &step : before)
                if (ready && !(ready = ask(step.program, step.op, step.which, row) == step.answer))
                    ADD_FAILURE() << step.what;
            // The ones made before the next one (2 + n), each deleted again.
            const uint32_t made = kReusedNames[row].made;
            for (uint32_t n = 1; ready && n < made; ++n)
                if (!(ready = ask(0, kCreate, 2 + n, row) == done && ask(0, kDelete, 2 + n, row) == done))
                    ADD_FAILURE() << "made and deleted in its place " << n;
            if (ready && !(ready = ask(0, made > 1 ? kMakeHeld : kMake, 1, row) == done))
                ADD_FAILURE() << "the next one made";
            if (!ready)
                continue;
            const auto kept = ask(1, kReusedNames[row].keep, 0, row);
            EXPECT_EQ(SAR_FAIL, kept.first)
                << std::hex << kept.first << ", read as first made: " << kept.second;
            // As the card holds it: the maker reads the card's tables first.
            EXPECT_EQ(done, ask(0, kList, 1, row));
            EXPECT_EQ(whole, ask(0, kRead, 1, row)) << "the next one stays as made";
        }
        for (int p = 0; p < 2; ++p) {
            to[p].Put(0);
            EXPECT_EQ(0, Reap(programs[p]));
        }
        Ok("unplug id=" + std::to_string(id));
    }
}

void TwoProgramsTest::KeptHandlesActOnNoOther(uint32_t first, uint32_t end)
{
    if (g_keptCertificates.empty())
        MakeKeptCertificates();
    ASSERT_EQ(3 * kKeptRows, g_keptCertificates.size());
    for (const TokenKind &token : kBothTokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        const uint32_t id = MakeToken(token);
        Pipe to[2], from[2];
        pid_t programs[2];
        auto start = [&](Pipe &in, Pipe &out, pid_t *pid) {
            *pid = Program(in, out, [&](Library &library) { UseKeptContainers(library, in, out); });
            const uint32_t opened = out.Get();
            EXPECT_NE(kNoOwnIpc, opened) << "no IPC objects of its own";
            EXPECT_EQ(SAR_OK, opened) << std::hex << opened;
            return opened == SAR_OK;
        };
        auto ask = [](Pipe &in, Pipe &out, KeptOp op, uint32_t which, uint32_t row) {
            in.Put(op << 16 | which << 8 | row);
            return out.Get();
        };
        // Program 0 makes and deletes, program 1 keeps; a program that comes
        // afterwards looks.
        if (!start(to[0], from[0], &programs[0]) || !start(to[1], from[1], &programs[1]))
            return;
        for (bool relist : {false, true}) {
            SCOPED_TRACE(relist ? "the keeper lists the containers again" : "the keeper lists nothing");
            uint32_t sums[kKeptRows] = {};
            for (uint32_t row = first; row < end; ++row) {
                const KeptHandle &use = kKeptHandles[row];
                SCOPED_TRACE(use.what);
                if (use.again && token.type == 2)
                    continue;
                const struct {
                    int program;
                    KeptOp op;
                    uint32_t which;
                    const char *what;
                } steps[] = {
                    {0, kHold, 0, "made"},           {1, kKeep, 0, "kept"},
                    {0, kDrop, 0, "deleted"},        {0, kHold, 1, "the next one made"},
                    {1, kRelist, 0, "listed again"},
                };
                bool ready = true;
                for (const auto &step : steps) {
                    if (!ready || (step.op == kRelist && !relist))
                        continue;
                    const uint32_t rv = ask(to[step.program], from[step.program], step.op, step.which, row);
                    if (step.op == kHold)
                        sums[row] = from[0].Get();
                    if (rv != SAR_OK) {
                        ADD_FAILURE() << step.what << std::hex << ": 0x" << rv;
                        ready = false;
                    }
                }
                if (ready) {
                    const uint32_t wanted = token.type == 2 && !relist ? use.cardAnswer : use.answer;
                    const uint32_t rv = ask(to[1], from[1], kUse, 0, row);
                    // A read may give the value of the object the handle was
                    // made for, kept from before its destroy.
                    if ((use.use != kGetObjectValue && use.use != kSlotRead) || rv != kOwnValue)
                        EXPECT_EQ(wanted, rv) << std::hex << "0x" << wanted << " wanted, 0x" << rv;
                }
                if (use.kind == kContainer)
                    ask(to[1], from[1], kLetGo, 0, row);
            }
            Pipe in, out;
            pid_t looker = 0;
            if (!start(in, out, &looker))
                break;
            for (uint32_t row = first; row < end; ++row) {
                SCOPED_TRACE(kKeptHandles[row].what);
                if (kKeptHandles[row].again && token.type == 2)
                    continue;
                EXPECT_EQ(uint32_t(SAR_OK), ask(in, out, kLook, 1, row)) << "the other program's container";
                EXPECT_EQ(1u, out.Get()) << "its certificate is not the one it was made with";
                EXPECT_EQ(sums[row], out.Get()) << "its key is not the one it was made with";
                EXPECT_EQ(uint32_t(SAR_OK), out.Get()) << "its key does not sign";
                ask(in, out, kDrop, 1, row);
            }
            in.Put(0);
            EXPECT_EQ(0, Reap(looker));
        }
        for (int p = 0; p < 2; ++p) {
            to[p].Put(0);
            EXPECT_EQ(0, Reap(programs[p]));
        }
        Ok("unplug id=" + std::to_string(id));
    }
}

// One program keeps an SKF handle of a container and PKCS#11 handles of its
// certificate and private key; the other deletes the container and makes
// another with a key pair and certificate of its own, which takes the first
// one's place (and, once the keeper listed the containers, its number in the
// keeper on type-2 tokens too). A change or a use of the private key through
// a kept handle then answers that the handle is invalid (on a type-2 token
// the keeper has not listed since, the card refuses the container it no
// longer holds), and a program that comes afterwards finds the other
// program's container with its certificate and key as made. Both token
// types, with the keeper listing the containers in between or not.
TEST_F(TwoProgramsTest, KeptHandlesOfAContainerAnotherProgramReplacedActOnNoOther)
{
    KeptHandlesActOnNoOther(0, kKeptContainerRows);
}

// The same for a PKCS#11 data object, certificate or secret key the other
// program destroys and makes again under its label, and for a Slot API
// object it deletes and makes again with other content, the new one drawing
// the first one's id where the token draws ids at random; and for a
// container made again under its name: a change through the kept handle
// answers that it is invalid (a Slot API call that there is no such object),
// a read gives the value of the object it was made for or answers so.
TEST_F(TwoProgramsTest, KeptHandlesOfObjectsAnotherProgramMadeAgainActOnNoOther)
{
    KeptHandlesActOnNoOther(kKeptContainerRows, kKeptRows);
}

// Two programs that share no IPC folder change different attributes of one
// object (rows of data objects, public and private, a secret key, a
// certificate, one kept in two files on a type-2 token, and a container's
// private key), the second through a handle it kept from before the first
// one's change: a program that comes afterwards finds both changes, or the
// second answers that its handle is invalid and the first one's change
// stays. Both token types.
TEST_F(TwoProgramsTest, ChangesOfTwoProgramsToOneObjectBothStay)
{
    if (g_keptCertificates.empty())
        MakeKeptCertificates();
    ASSERT_FALSE(g_keptCertificates.empty());
    for (const TokenKind &token : kBothTokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        const uint32_t id = MakeToken(token);
        TwoPrograms two;
        Pipe(&to)[2] = two.to, (&from)[2] = two.from;
        auto start = [&](Pipe &in, Pipe &out, pid_t *pid) {
            *pid = Program(in, out, [&](Library &library) { ChangeBoth(library, in, out); });
            const uint32_t opened = out.Get();
            EXPECT_EQ(SAR_OK, opened) << std::hex << opened;
            return opened == SAR_OK;
        };
        auto ask = [](Pipe &in, Pipe &out, BothOp op, uint32_t row) {
            in.Put(op << 16 | row);
            return out.Get();
        };
        if (!Start(two, ChangeBoth))
            return;
        for (uint32_t row = 0; row < kBothRows; ++row) {
            SCOPED_TRACE(kBothChanges[row].what);
            if (kBothChanges[row].kind == kBothCertFiles && token.type != 2)
                continue;
            ASSERT_EQ(uint32_t(CKR_OK), ask(to[0], from[0], kBothMake, row)) << "made by A";
            ASSERT_EQ(uint32_t(CKR_OK), ask(to[1], from[1], kBothKeep, row)) << "found and read by B";
            EXPECT_EQ(uint32_t(CKR_OK), ask(to[0], from[0], kBothSetFirst, row)) << "A's change";
            const uint32_t second = ask(to[1], from[1], kBothSetSecond, row);
            Pipe in, out;
            pid_t looker = 0;
            ASSERT_TRUE(start(in, out, &looker));
            EXPECT_EQ(uint32_t(CKR_OK), ask(in, out, kBothSee, row)) << "the search";
            const uint32_t both = out.Get(), firstStays = out.Get();
            in.Put(0);
            EXPECT_EQ(0, Reap(looker));
            if (second == CKR_OK)
                EXPECT_EQ(1u, both) << "B's change answered CKR_OK, but A's change (or B's) is lost";
            else
                EXPECT_EQ(uint32_t(CKR_OBJECT_HANDLE_INVALID), second)
                    << std::hex << "B's change: 0x" << second;
            EXPECT_EQ(1u, firstStays) << "A's change is lost";
            ask(to[0], from[0], kBothDrop, row);
        }
        End(two);
        Ok("unplug id=" + std::to_string(id));
    }
}

// Two programs of one IPC folder, and two threads of one program, change
// different attributes of one data object at once, many times: each change
// lands (its changer reads it back, and the object holds both last changes),
// or the later one answers that its handle is invalid. Both token types.
TEST_F(TwoProgramsTest, ChangesOfOneObjectAtOnceInOneIpcFolderAllLand)
{
    for (const TokenKind &token : kBothTokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        for (bool threads : {false, true}) {
            SCOPED_TRACE(threads ? "two threads of one program" : "two programs of one IPC folder");
            // The child starting threads was forked beside the test's own.
            if (threads && kvtest::kUnderThreadSanitizer)
                continue;
            const uint32_t id = MakeToken(token);
            Pipe out[2];
            const pid_t changers = ChangersAtOnce(threads, out);
            for (int side = 0; side < 2; ++side) {
                SCOPED_TRACE(side == 0 ? "CKA_VALUE" : "CKA_LABEL");
                const uint32_t started = out[side].Get();
                ASSERT_NE(kNoOwnIpc, started) << "no IPC objects of its own";
                ASSERT_EQ(uint32_t(CKR_OK), started) << std::hex << started;
                const uint32_t landed = out[side].Get(), refused = out[side].Get();
                const uint32_t lost = out[side].Get(), other = out[side].Get(), stays = out[side].Get();
                EXPECT_EQ(kAtOnceRounds, landed + refused) << std::hex << "another answer: 0x" << other;
                EXPECT_EQ(0u, lost) << "changes the other one's undid, of " << landed
                                    << " that answered CKR_OK";
                EXPECT_EQ(1u, stays) << "the last change that answered CKR_OK is not on the card";
                // Type 1 keeps an object's handle through its changes: each lands.
                if (token.type == 1)
                    EXPECT_EQ(kAtOnceRounds, landed);
            }
            EXPECT_EQ(0, Reap(changers));
            Ok("unplug id=" + std::to_string(id));
        }
    }
}

// A copy that a program makes through a handle it kept, after another
// program (no IPC folder shared) changed the object, holds that change, or
// answers that the handle is invalid. Both token types.
TEST_F(TwoProgramsTest, ACopyOfAnObjectAnotherProgramChangedHoldsTheChange)
{
    if (g_keptCertificates.empty())
        MakeKeptCertificates();
    ASSERT_FALSE(g_keptCertificates.empty());
    for (const TokenKind &token : kBothTokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        const uint32_t id = MakeToken(token);
        TwoPrograms two;
        ASSERT_TRUE(Start(two, ChangeBoth));
        Pipe(&to)[2] = two.to, (&from)[2] = two.from;
        auto ask = [&](int p, BothOp op, uint32_t row) {
            to[p].Put(op << 16 | row);
            return from[p].Get();
        };
        for (uint32_t row = 0; row < kBothRows; ++row) {
            if (!kBothChanges[row].copyGiven)
                continue;
            SCOPED_TRACE(kBothChanges[row].what);
            ASSERT_EQ(uint32_t(CKR_OK), ask(0, kBothMake, row)) << "made by A";
            ASSERT_EQ(uint32_t(CKR_OK), ask(1, kBothKeep, row)) << "found and read by B";
            EXPECT_EQ(uint32_t(CKR_OK), ask(0, kBothSetFirst, row)) << "A's change";
            const uint32_t copied = ask(1, kBothCopy, row), holds = from[1].Get();
            if (copied == CKR_OK)
                EXPECT_EQ(1u, holds) << "the copy answered CKR_OK without A's change";
            else
                EXPECT_EQ(uint32_t(CKR_OBJECT_HANDLE_INVALID), copied)
                    << std::hex << "the copy: 0x" << copied;
            ask(0, kBothDrop, row);
        }
        End(two);
        Ok("unplug id=" + std::to_string(id));
    }
}

// A change whose first card read the card refuses answers that refusal, not
// that its handle names no object (the object is there), and lands when
// made again: a public data object another program changed, on both token
// types.
TEST_F(TwoProgramsTest, ChangesWhoseReadTheCardRefusesAnswerTheRefusal)
{
    const struct {
        uint32_t type;
        const char *create;
        const char *read; // the card's read command of the objects
    } tokens[] = {
        {1, "kind=hid1 pid=0xD022 card=type1", "80B0"},
        {2, "kind=hid2 pid=0xC10F card=type2", "8038"},
    };
    constexpr uint32_t kRow = 0;
    ASSERT_EQ(kBothData, kBothChanges[kRow].kind);
    for (const auto &token : tokens) {
        SCOPED_TRACE("type " + std::to_string(token.type));
        const uint32_t id = MakeToken({token.type, token.create});
        TwoPrograms two;
        ASSERT_TRUE(Start(two, ChangeBoth));
        Pipe(&to)[2] = two.to, (&from)[2] = two.from;
        auto ask = [&](int p, BothOp op) {
            to[p].Put(op << 16 | kRow);
            return from[p].Get();
        };
        ASSERT_EQ(uint32_t(CKR_OK), ask(0, kBothMake)) << "made by A";
        ASSERT_EQ(uint32_t(CKR_OK), ask(1, kBothKeep)) << "found and read by B";
        // B changes the object A made, its first read refused.
        Ok("fault id=" + std::to_string(id) + " name=sw value=0x6581 prefix=" + token.read + " skip=0");
        const uint32_t refused = ask(1, kBothSetSecond);
        Ok("clear-faults id=" + std::to_string(id));
        EXPECT_NE(uint32_t(CKR_OK), refused);
        EXPECT_NE(uint32_t(CKR_OBJECT_HANDLE_INVALID), refused);
        EXPECT_EQ(uint32_t(CKR_OK), ask(1, kBothSetSecond)) << "made again";
        ask(0, kBothDrop);
        End(two);
        Ok("unplug id=" + std::to_string(id));
    }
}

} // namespace
} // namespace skfclient
