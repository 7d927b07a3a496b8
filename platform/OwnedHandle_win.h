#pragma once

#include <windows.h>

// A kernel object's handle, closed when this goes unless released. Either of the API's
// two "no handle" answers (INVALID_HANDLE_VALUE from CreateFileW, a null handle from
// the Open*/Create* calls of named objects) counts as none.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle(handle) {}
    ~OwnedHandle()
    {
        if (valid())
            CloseHandle(handle);
    }
    OwnedHandle(OwnedHandle &&other) noexcept : handle(other.release()) {}
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;
    OwnedHandle &operator=(OwnedHandle &&) = delete;

    bool valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
    HANDLE get() const { return handle; }
    HANDLE release()
    {
        const HANDLE kept = handle;
        handle = INVALID_HANDLE_VALUE;
        return kept;
    }

private:
    HANDLE handle;
};
