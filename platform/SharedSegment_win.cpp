#include "platform/SharedSegment.h"
#include "platform/OwnedHandle_win.h"

#include "platform/UserSecurity_win.h"

#include <QSharedMemory>

#include <windows.h>

// Qt's shared memory on Windows is a named file mapping, locked by a named semaphore of
// one unit (QSystemSemaphore), both in the session's namespace. A mapping lives exactly
// as long as some process holds it, so a writer that has gone leaves nothing to read.
// Any process of the session can make objects under those names before the client
// environment does (another user started there included): a mapping full of that
// user's credentials, or a lock taken for ever. Both objects are therefore read only
// when they are this user's and closed to others, and the lock is waited for with a
// time-out (Qt's own lock() waits for ever).

namespace {

// Qt names the lock like the segment, with its own prefix.
constexpr char segmentPrefix[] = "qipc_sharedmemory_";
constexpr char lockPrefix[] = "qipc_systemsem_";

LPCWSTR wide(const QString &text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

class View {
public:
    explicit View(const void *address) : address(address) {}
    ~View()
    {
        if (address)
            UnmapViewOfFile(address);
    }
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    const void *get() const { return address; }

private:
    const void *address;
};

} // namespace

std::optional<QByteArray> SharedSegment::read(const QString &key)
{
    // Only for the names: nothing is attached or made through it.
    const QString segmentName = QSharedMemory(key).nativeKey();
    if (!segmentName.startsWith(QLatin1String(segmentPrefix)))
        return std::nullopt;
    const QString lockName = QLatin1String(lockPrefix) + segmentName.mid(int(sizeof(segmentPrefix)) - 1);

    OwnedHandle mapping(OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, wide(segmentName)));
    if (!mapping.get() || !UserSecurity::privacyOf(mapping.get(), SE_KERNEL_OBJECT).isPrivate())
        return std::nullopt;
    OwnedHandle lock(OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE | READ_CONTROL, FALSE, wide(lockName)));
    if (!lock.get() || !UserSecurity::privacyOf(lock.get(), SE_KERNEL_OBJECT).isPrivate())
        return std::nullopt;

    // Qt's lock is one unit of the semaphore. Semaphores are not given back by the system
    // when their holder dies: a lock held past the time-out stays unread.
    if (WaitForSingleObject(lock.get(), DWORD(lockTimeoutMs)) != WAIT_OBJECT_0)
        return std::nullopt;
    std::optional<QByteArray> contents;
    {
        View view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
        MEMORY_BASIC_INFORMATION region{};
        // Windows tells the size of the view in whole pages, as Qt's size() reports it to
        // the writer's side too.
        if (view.get() && VirtualQuery(view.get(), &region, sizeof region) == sizeof region &&
            qint64(region.RegionSize) <= maxBytes)
            contents = QByteArray(static_cast<const char *>(view.get()), int(region.RegionSize));
    }
    ReleaseSemaphore(lock.get(), 1, nullptr);
    return contents;
}
