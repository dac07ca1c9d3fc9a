// Token storage behind the recording driver's handlers.
#include "recording_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace recstore {

namespace {

// Guards g_stores only and is separate from the driver's locks. The driver calls handlers with
// none of its own locks held, so the two are not nested.
std::mutex g_mutex;
std::map<uint32_t, Store> g_stores;

// Runs fn on the slot's store, created on first use, with the lock held throughout. The mutex is
// not recursive: fn must not call With, Of or AddFile.
template <typename Fn> KvResult With(uint32_t slot, Fn fn)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return fn(g_stores[slot]);
}

// Picks the lowest free id from the start of the area's range: with 0xAA00 and 0xAA01 taken, area
// 1 gets 0xAA02. Deleting 0xAA00 makes it the next one chosen. The caller must hold the lock until
// the file is inserted, or two callers could get the same id.
uint32_t NewFileId(const Store &s, uint32_t area)
{
    uint32_t id = area == 1 ? 0xAA00 : 0xAC00;
    while (s.files.count(id))
        ++id;
    return id;
}

// The range test comes first, since cnt is the caller's number and may lie past the end.
bool LiveCnt(const Store &s, uint32_t cnt) { return cnt < s.containers.size() && s.containers[cnt].live; }

// NUL-separated names with a final NUL.
KvResult NameList(const std::vector<std::string> &names, char *out, uint32_t *len)
{
    // The names "a" and "bc" become a, NUL, b, c, NUL, NUL: 6 bytes. An empty list is a single
    // NUL.
    std::string list;
    for (const std::string &n : names)
        list.append(n).push_back('\0');
    list.push_back('\0');
    return KvGetReturnData(list.data(), uint32_t(list.size()), out, len);
}

// These handlers replace the driver's own file defaults. Files live in one map per slot, keyed by
// id, so id and name lookups search across areas.
void InstallFiles()
{
    recdrv::OnDrvFileCreateViaName(
        [](uint32_t slot, const char *name, uint32_t size, uint32_t area, uint32_t *id) {
            return With(slot, [&](Store &s) {
                // A name already used in any area is refused, not just in the requested one.
                for (const auto &f : s.files)
                    if (f.second.name == name)
                        return KvResult(KV_ERR_SLOT_APP_EXISTS);
                *id = NewFileId(s, area);
                // The content starts as size zero bytes, and this fixes the length that reads and
                // writes are checked against.
                s.files[*id] = File{area, name, std::vector<uint8_t>(size)};
                return KvResult(KV_OK);
            });
        });
    recdrv::OnDrvFileCreate([](uint32_t slot, const void *record, uint32_t *id) {
        BlkFileCreateTag r;
        // Copied into a local because record is an untyped pointer, which need not be aligned for
        // the struct.
        memcpy(&r, record, sizeof(r));
        return With(slot, [&](Store &s) {
            // Here the caller's record chooses the id, so the clash is tested on the id. The file
            // gets an empty name.
            if (s.files.count(r.u2FileId))
                return KvResult(KV_ERR_SLOT_APP_EXISTS);
            s.files[r.u2FileId] = File{r.u4Area, "", std::vector<uint8_t>(r.u4Size)};
            *id = r.u2FileId;
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvFileDelete([](uint32_t slot, uint32_t, uint32_t id) {
        // erase returns how many entries it removed, 0 or 1, which tells a missing file from a
        // deleted one.
        return With(slot, [&](Store &s) { return s.files.erase(id) ? KvResult(KV_OK) : KV_ERR_SLOT_NO_APP; });
    });
    recdrv::OnDrvFileEnum([](uint32_t slot, uint32_t area, uint32_t *ids, uint32_t *count) {
        return With(slot, [&](Store &s) {
            std::vector<uint32_t> list;
            // The map is ordered, so ids come out ascending.
            for (const auto &f : s.files)
                if (f.second.area == area)
                    list.push_back(f.first);
            return KvGetReturnCount(list.data(), uint32_t(list.size()), ids, count, sizeof(uint32_t));
        });
    });
    recdrv::OnDrvFileGetName([](uint32_t slot, uint32_t, uint32_t id, char *name, uint32_t *len) {
        return With(slot, [&](Store &s) {
            auto f = s.files.find(id);
            if (f == s.files.end())
                return KvResult(KV_ERR_SLOT_NO_APP);
            return KvGetReturnString(f->second.name.data(), uint32_t(f->second.name.size()), name, len);
        });
    });
    recdrv::OnDrvFileFindEx([](uint32_t slot, uint32_t, const char *name, uint32_t *id) {
        return With(slot, [&](Store &s) {
            // Runs in id order, so the lowest id wins when several files share a name, which
            // AddFile permits.
            for (const auto &f : s.files)
                if (f.second.name == name) {
                    *id = f.first;
                    return KvResult(KV_OK);
                }
            return KvResult(KV_ERR_SLOT_NO_APP);
        });
    });
    recdrv::OnDrvFileEnumName([](uint32_t slot, uint32_t, char *names, uint32_t *len) {
        return With(slot, [&](Store &s) {
            std::vector<std::string> list;
            for (const auto &f : s.files)
                list.push_back(f.second.name);
            return NameList(list, names, len);
        });
    });
    recdrv::OnDrvFileRead(
        [](uint32_t slot, uint32_t, uint32_t id, uint8_t *buf, uint32_t offset, uint32_t len) {
            return With(slot, [&](Store &s) {
                auto f = s.files.find(id);
                if (f == s.files.end())
                    return KvResult(KV_ERR_SLOT_NO_APP);
                // Added in 64 bits so that a large offset cannot wrap round. For a 16-byte file,
                // offset 12 with len 4 passes and len 5 is refused whole.
                if (uint64_t(offset) + len > f->second.data.size())
                    return KvResult(KV_ERR_DATA_LENGTH);
                std::copy_n(f->second.data.begin() + offset, len, buf);
                return KvResult(KV_OK);
            });
        });
    recdrv::OnDrvFileWrite(
        [](uint32_t slot, uint32_t, uint32_t id, const uint8_t *buf, uint32_t offset, uint32_t len) {
            return With(slot, [&](Store &s) {
                auto f = s.files.find(id);
                if (f == s.files.end())
                    return KvResult(KV_ERR_SLOT_NO_APP);
                // Unlike the driver's default write, this neither creates nor extends a file: the
                // whole range must fit the size given at creation.
                if (uint64_t(offset) + len > f->second.data.size())
                    return KvResult(KV_ERR_DATA_LENGTH);
                std::copy_n(buf, len, f->second.data.begin() + offset);
                return KvResult(KV_OK);
            });
        });
}

// A container's index is its position in the vector, and deletion only clears the live flag, so
// indexes stay stable until the token is formatted.
void InstallContainers()
{
    recdrv::OnDrvCntCreate([](uint32_t slot, uint32_t, const char *name, uint32_t *cnt) {
        return With(slot, [&](Store &s) {
            *cnt = uint32_t(s.containers.size());
            // The new container starts live and without certificates. Names are not compared, so a
            // repeated name gets a second index.
            s.containers.push_back(Container{name, true, {}});
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvCntFind([](uint32_t slot, uint32_t, const char *name, uint32_t *cnt) {
        return With(slot, [&](Store &s) {
            // Deleted entries keep their name, so live has to be tested as well, or a deleted
            // container would still be found.
            for (uint32_t i = 0; i < s.containers.size(); ++i)
                if (s.containers[i].live && s.containers[i].name == name) {
                    *cnt = i;
                    return KvResult(KV_OK);
                }
            return KvResult(KV_ERR_NOT_FOUND);
        });
    });
    recdrv::OnDrvCntDelete([](uint32_t slot, uint32_t, uint32_t cnt, uint32_t mask) {
        return With(slot, [&](Store &s) {
            if (!LiveCnt(s, cnt))
                return KvResult(KV_ERR_NOT_FOUND);
            Container &c = s.containers[cnt];
            // With all bits of 0x33 set the container itself goes. This must be tested first,
            // because 0x33 also contains 0x10. Otherwise 0x10 selects certificates and bits 1 and
            // 2 say which: 0x11 clears cert[1], 0x12 clears cert[2], 0x13 both. Other masks, such
            // as 0x01, change nothing and still return KV_OK.
            if ((mask & 0x33) == 0x33)
                c.live = false;
            else if (mask & 0x10)
                for (uint32_t spec = 1; spec <= 2; ++spec)
                    if (mask & spec)
                        c.cert[spec].clear();
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvCntList([](uint32_t slot, uint32_t, uint32_t *indexes, uint32_t *count) {
        return With(slot, [&](Store &s) {
            std::vector<uint32_t> live;
            // Collects positions, not a running count: if container 1 of three is deleted, the
            // list is 0 and 2.
            for (uint32_t i = 0; i < s.containers.size(); ++i)
                if (s.containers[i].live)
                    live.push_back(i);
            return KvGetReturnCount(live.data(), uint32_t(live.size()), indexes, count, sizeof(uint32_t));
        });
    });
    recdrv::OnDrvCntListName([](uint32_t slot, uint32_t, char *names, uint32_t *len) {
        return With(slot, [&](Store &s) {
            std::vector<std::string> list;
            // Walks in index order, so the names line up with the indexes from the DrvCntList
            // handler.
            for (const Container &c : s.containers)
                if (c.live)
                    list.push_back(c.name);
            return NameList(list, names, len);
        });
    });
    recdrv::OnDrvCntGetInfo([](uint32_t slot, uint32_t, uint32_t cnt, void *out) {
        return With(slot, [&](Store &s) {
            if (!LiveCnt(s, cnt))
                return KvResult(KV_ERR_NOT_FOUND);
            const Container &c = s.containers[cnt];
            // Built in a zeroed local and copied out at the end, so fields not set here read as 0
            // and out is untouched when the container is missing.
            BlkCntInfoTag info;
            memset(&info, 0, sizeof(info));
            // Names are cut at 64 bytes and u4NameLen gives the cut length: a name of 70 reports
            // 64.
            size_t n = std::min<size_t>(c.name.size(), 64);
            memcpy(info.szName, c.name.data(), n);
            info.u4NameLen = uint32_t(n);
            info.u1Index = uint8_t(cnt);
            // Indexed by spec, 1 for the exchange key and 2 for the signing key. The null at 0
            // only fills the gap, as the loop starts at 1.
            BlkCntKeyInfoTag *keys[3] = {nullptr, &info.blkExchangeKey, &info.blkSignKey};
            // The flag and length are set only where a certificate is stored; an empty vector
            // means there is none.
            for (uint32_t spec = 1; spec <= 2; ++spec)
                if (!c.cert[spec].empty()) {
                    keys[spec]->u4Flags |= KV_CNT_KEY_CERT;
                    keys[spec]->u4CertLen = uint32_t(c.cert[spec].size());
                }
            memcpy(out, &info, sizeof(info));
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvCntReadCert(
        [](uint32_t slot, uint32_t, uint32_t cnt, uint32_t spec, uint8_t *cert, uint32_t *len) {
            return With(slot, [&](Store &s) {
                // LiveCnt must pass before containers[cnt] is used, and spec is limited to 1 and 2
                // before it indexes cert.
                if (!LiveCnt(s, cnt) || spec < 1 || spec > 2)
                    return KvResult(KV_ERR_NOT_FOUND);
                // A live container without a certificate is not an error at this point: its length
                // of 0 goes to KvGetReturnData.
                const std::vector<uint8_t> &c = s.containers[cnt].cert[spec];
                return KvGetReturnData(c.data(), uint32_t(c.size()), cert, len);
            });
        });
    recdrv::OnDrvCntWriteCert(
        [](uint32_t slot, uint32_t, uint32_t cnt, uint32_t spec, const uint8_t *cert, uint32_t len) {
            return With(slot, [&](Store &s) {
                if (!LiveCnt(s, cnt) || spec < 1 || spec > 2)
                    return KvResult(KV_ERR_NOT_FOUND);
                // Replaces the whole certificate. Writing len 0 leaves it empty, which the info
                // handler treats as no certificate.
                s.containers[cnt].cert[spec].assign(cert, cert + len);
                return KvResult(KV_OK);
            });
        });
}

void InstallFingers()
{
    recdrv::OnDrvFpEnum([](uint32_t slot, uint32_t, uint32_t pinType, uint8_t *map, uint32_t *len) {
        return With(slot, [&](Store &s) {
            std::vector<uint8_t> list;
            // operator[] adds an empty entry for an unknown PIN type, so it lists no fingers
            // rather than failing. Fingers come out in ascending order.
            for (const auto &f : s.fingers[pinType])
                list.push_back(uint8_t(f.first));
            return KvGetReturnCount(list.data(), uint32_t(list.size()), map, len, 1);
        });
    });
    recdrv::OnDrvFpRegister(
        [](uint32_t slot, uint32_t, uint32_t pinType, uint32_t finger, uint32_t, const char *alias) {
            return With(slot, [&](Store &s) {
                // Registering a finger again under the same PIN type replaces its alias.
                s.fingers[pinType][finger] = alias;
                return KvResult(KV_OK);
            });
        });
    recdrv::OnDrvFpUnregister([](uint32_t slot, uint32_t, uint32_t pinType, uint32_t finger) {
        return With(slot, [&](Store &s) {
            // 255 stands for all fingers, but only of this PIN type. Removing a finger that is not
            // registered also returns KV_OK.
            if (finger == 255)
                s.fingers[pinType].clear();
            else
                s.fingers[pinType].erase(finger);
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvFpGetAlias(
        [](uint32_t slot, uint32_t, uint32_t pinType, uint32_t finger, char *alias, uint32_t *len) {
            return With(slot, [&](Store &s) {
                auto f = s.fingers[pinType].find(finger);
                if (f == s.fingers[pinType].end())
                    return KvResult(KV_ERR_NOT_FOUND);
                return KvGetReturnString(f->second.data(), uint32_t(f->second.size()), alias, len);
            });
        });
    recdrv::OnDrvFpEnumAlias([](uint32_t slot, uint32_t, uint32_t pinType, void *out) {
        return With(slot, [&](Store &s) {
            // No buffer length is passed in, so the caller must provide room for an entry per
            // registered finger.
            auto *info = static_cast<BlkFpEnumInfoTag *>(out);
            info->u4PinType = pinType;
            uint32_t i = 0;
            for (const auto &f : s.fingers[pinType]) {
                BlkFpAliasTag *entry = SlotFpAliasAt(info, i++);
                entry->u1Finger = uint8_t(f.first);
                strncpy(entry->szAlias, f.second.c_str(), sizeof(entry->szAlias) - 1);
            }
            // Written after the loop, when i equals the number of entries filled.
            info->u1Count = uint8_t(i);
            return KvResult(KV_OK);
        });
    });
}

void InstallObjects()
{
    recdrv::OnDrvObjectCreate([](uint32_t slot, uint32_t app, uint32_t cls, uint32_t size, uint32_t *handle) {
        return With(slot, [&](Store &s) {
            // The class sits in the top 4 bits, the low byte of app in the next 8 and a counter
            // below. Class 2, app 0x105 and counter 3 give 0x20500003. The counter is not wound
            // back on delete, so handles of deleted objects do not return.
            uint32_t h = cls << 28 | (app & 0xFF) << 20 | s.nextObject++;
            s.objects[h] = std::vector<uint8_t>(size);
            if (handle)
                *handle = h;
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvObjectList([](uint32_t slot, uint32_t, uint32_t, uint32_t *handles, uint32_t *count) {
        return With(slot, [&](Store &s) {
            std::vector<uint32_t> list;
            // Returns objects of every class; the filter handler below narrows such a list by the
            // class bits of the handle.
            for (const auto &o : s.objects)
                list.push_back(o.first);
            return KvGetReturnCount(list.data(), uint32_t(list.size()), handles, count, sizeof(uint32_t));
        });
    });
    // Keeps the ids of the class, packed to the front.
    recdrv::OnDrvObjectFilter([](uint32_t, uint32_t, uint32_t cls, uint32_t *ids, uint32_t *count) {
        // Works in place on the caller's array and touches no store, so it needs no lock. For
        // class 1, {0x10000001, 0x20000002, 0x10000003} becomes {0x10000001, 0x10000003, 0} with
        // count 2. Only the first count entries are meaningful afterwards.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < *count; ++i)
            if (ids[i] >> 28 == cls) {
                uint32_t id = ids[i];
                // The old place is zeroed before the id is stored, because kept may equal i; the
                // other order would wipe an id that stays where it is.
                ids[i] = 0;
                ids[kept++] = id;
            }
        *count = kept;
        return KvResult(KV_OK);
    });
    recdrv::OnDrvObjectRead([](uint32_t slot, uint32_t, uint32_t handle, uint8_t *buf, uint32_t *len) {
        return With(slot, [&](Store &s) {
            auto o = s.objects.find(handle);
            if (o == s.objects.end())
                return KvResult(KV_ERR_NOT_FOUND);
            return KvGetReturnData(o->second.data(), uint32_t(o->second.size()), buf, len);
        });
    });
    recdrv::OnDrvObjectWrite([](uint32_t slot, uint32_t, uint32_t handle, const uint8_t *buf, uint32_t len) {
        return With(slot, [&](Store &s) {
            auto o = s.objects.find(handle);
            if (o == s.objects.end())
                return KvResult(KV_ERR_NOT_FOUND);
            // Replaces content and length together, so the size given at creation does not limit
            // later writes.
            o->second.assign(buf, buf + len);
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvObjectDelete([](uint32_t slot, uint32_t, uint32_t handle) {
        return With(slot,
                    [&](Store &s) { return s.objects.erase(handle) ? KvResult(KV_OK) : KV_ERR_NOT_FOUND; });
    });
}

void InstallToken()
{
    // A format wipes files and containers; the label is the record's.
    recdrv::OnDrvInitToken([](uint32_t slot, BlkInitTokenParamTag *param) {
        return With(slot, [&](Store &s) {
            // Objects, fingers and maxContainers survive a format.
            s.files.clear();
            s.containers.clear();
            uint32_t n = param->blkInPlace.u4LabelLen;
            // The label changes only in mode 0 with at most 64 bytes; otherwise the old one stays.
            // It is taken by length, so it needs no final NUL.
            if (param->u4Mode == 0 && n <= 64)
                s.label.assign(reinterpret_cast<const char *>(param->blkInPlace.au1Label), n);
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvGetTokenInfo([](uint32_t slot, BlkTokenInfoTag *info) {
        return With(slot, [&](Store &s) {
            // A label longer than the field is cut, and u4LabelLen reports the cut length. Fields
            // not assigned here keep what the caller put in them.
            size_t n = std::min<size_t>(s.label.size(), sizeof(info->au1Label));
            memcpy(info->au1Label, s.label.data(), n);
            info->u4LabelLen = uint32_t(n);
            info->u4MaxContainers = s.maxContainers;
            return KvResult(KV_OK);
        });
    });
    recdrv::OnDrvChangeLabel([](uint32_t slot, const char *label, uint32_t len) {
        return With(slot, [&](Store &s) {
            // Stores any length; the cut to the field size happens when the token information is
            // read.
            s.label.assign(label, len);
            return KvResult(KV_OK);
        });
    });
}

} // namespace

// Call this after recdrv::Reset, not before, since Reset removes the handlers set here and the
// driver would fall back to its own defaults.
void Install()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Empties every slot's store, which ends references obtained from Of.
        g_stores.clear();
    }
    InstallFiles();
    InstallContainers();
    InstallFingers();
    InstallObjects();
    InstallToken();
}

Store &Of(uint32_t slot)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock covers only the lookup, so use the reference while no operation is running on the
    // slot. It survives the creation of other slots.
    return g_stores[slot];
}

uint32_t AddFile(uint32_t slot, const std::string &name, std::vector<uint8_t> data, uint32_t area)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Goes to the map directly because With can only return a KvResult, and the id is needed here.
    Store &s = g_stores[slot];
    uint32_t id = NewFileId(s, area);
    // Neither the name nor the size is checked. The length of data becomes the fixed size for
    // later DrvFileWrite calls.
    s.files[id] = File{area, name, std::move(data)};
    return id;
}

} // namespace recstore
