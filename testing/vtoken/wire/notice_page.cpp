/*
 * Creates or opens the small file behind the page that the service shares with its clients, checks
 * it, maps it for reading and writing, and unmaps it again.
 */
#include "wire/notice_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

NoticePage *MapNoticePage(const std::string &socketPath, bool create)
{
    const std::string path = NoticePagePath(socketPath);
    if (create)
        unlink(path.c_str());
    int fd = create ? open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                    : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checked on the open descriptor, so the answers are about the very file that gets mapped.
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (usable && create)
        usable = ftruncate(fd, sizeof(NoticePage)) == 0;
    else if (usable)
        usable = st.st_size >= static_cast<off_t>(sizeof(NoticePage));
    void *map =
        usable ? mmap(nullptr, sizeof(NoticePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    // A new file is all zero bytes: both counters start at 0.
    return map == MAP_FAILED ? nullptr : static_cast<NoticePage *>(map);
}

void UnmapNoticePage(NoticePage *page)
{
    if (page)
        munmap(page, sizeof(NoticePage));
}

} // namespace vt
