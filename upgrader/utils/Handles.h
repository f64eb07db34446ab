// Owners of the C library's handles: a descriptor, a directory stream and a C
// stream, each closed on every way out of the scope that owns it. Nothing
// else in the library closes a handle by hand.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace vexo::upgrader::utils {

// Holds kNone or a handle of its own; moving hands the handle on.
template <typename Handle, Handle kNone, int (*kClose)(Handle)>
class Owned {
public:
    Owned() = default;
    explicit Owned(Handle handle) : handle_(handle) {}
    ~Owned() { (void)Close(); }
    Owned(Owned&& other) noexcept : handle_(other.Release()) {}
    Owned& operator=(Owned&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    bool IsOpen() const { return handle_ != kNone; }
    Handle Get() const { return handle_; }
    // Gives the handle up unclosed: the caller owns it now.
    [[nodiscard]] Handle Release() {
        const Handle handle = handle_;
        handle_ = kNone;
        return handle;
    }
    // Closes the handle held, if any, and holds this one instead.
    void Reset(Handle handle = kNone) {
        (void)Close();
        handle_ = handle;
    }
    // Closes it now. True unless the close reports an error, which for a
    // file being written is a late write failure (a full filesystem, say).
    bool Close() {
        const Handle handle = Release();
        return handle == kNone || kClose(handle) == 0;
    }

private:
    Handle handle_ = kNone;
};

using FileDescriptor = Owned<int, -1, ::close>;
using Directory = Owned<DIR*, nullptr, ::closedir>;
using Stream = Owned<std::FILE*, nullptr, std::fclose>;

}  // namespace vexo::upgrader::utils
