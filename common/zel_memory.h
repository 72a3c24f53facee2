// Memory for plug-ins: every byte comes from FMOD's allocator so FMOD can track and budget it, and goes
// back with the same memory type and source path it was taken with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#include "zel_fmod_abi.h"

namespace zel {

// The source path the framework reports for the instance block itself.
inline constexpr const char* kFrameworkPath = "common/zel_fmod_plugin";

inline void* fmodAlloc(FMOD_DSP_STATE* state, std::size_t bytes, const char* path) {
    if (!state || !state->functions || !state->functions->alloc) return nullptr;
    if (bytes == 0 || bytes > std::numeric_limits<unsigned int>::max()) return nullptr;
    return state->functions->alloc(static_cast<unsigned int>(bytes), FMOD_MEMORY_NORMAL, path);
}

inline void fmodFree(FMOD_DSP_STATE* state, void* block, const char* path) {
    if (!block || !state || !state->functions || !state->functions->free) return;
    state->functions->free(block, FMOD_MEMORY_NORMAL, path);
}

// FMOD only recommends that allocators return 16-byte aligned memory, and a game may plug in its own. Blocks
// are therefore asked for with room to align their contents; the raw pointer is kept to give back.
inline void* alignUp(void* block, std::size_t alignment) {
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(block);
    return reinterpret_cast<void*>((p + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1));
}

// A fixed-size array owned by a plug-in instance: allocated once by the constructor, zeroed, freed by the
// destructor. The audio path only indexes it. Element types must be trivial: the memory is raw FMOD memory.
template <class E>
class Buffer {
    static_assert(std::is_trivially_copyable<E>::value && std::is_trivially_destructible<E>::value,
                  "Buffer holds raw FMOD memory");

public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    // False when FMOD refused the memory or the size does not fit FMOD's 32-bit size argument.
    bool allocate(FMOD_DSP_STATE* state, const char* path, std::size_t count) {
        release();
        if (count == 0 || count > (std::numeric_limits<unsigned int>::max() - alignof(E)) / sizeof(E)) return false;
        void* block = fmodAlloc(state, count * sizeof(E) + alignof(E) - 1, path);
        if (!block) return false;
        state_ = state;
        path_ = path;
        block_ = block;
        data_ = static_cast<E*>(alignUp(block, alignof(E)));
        size_ = count;
        clear();
        return true;
    }

    void release() {
        if (block_) fmodFree(state_, block_, path_);
        block_ = nullptr;
        data_ = nullptr;
        size_ = 0;
    }

    void clear() {
        for (std::size_t i = 0; i < size_; ++i) data_[i] = E{};
    }

    E* data() { return data_; }
    const E* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool ok() const { return data_ != nullptr; }
    E& operator[](std::size_t i) { return data_[i]; }
    const E& operator[](std::size_t i) const { return data_[i]; }

private:
    FMOD_DSP_STATE* state_ = nullptr;
    const char* path_ = nullptr;
    void* block_ = nullptr;  // what FMOD gave; data_ is aligned within it
    E* data_ = nullptr;
    std::size_t size_ = 0;
};

// Arrays of an instance whose sizes are known only at create (the per-bin arrays of a frame that follows the
// rate), carved from one FMOD block: a first pass over every array counts the bytes, the block is taken
// (zeroed), and a second pass hands each array its place.
class BinArrays {
public:
    template <class T>
    void take(T*& array, int count) {
        used_ = (used_ + kAlign - 1) & ~(kAlign - 1);  // each on its own cache line
        array = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        used_ += static_cast<std::size_t>(count) * sizeof(T);
    }
    // After the counting pass; false when FMOD refused the memory.
    bool allocate(FMOD_DSP_STATE* state, const char* path) {
        if (!block_.allocate(state, path, used_ + kAlign)) return false;
        base_ = static_cast<unsigned char*>(alignUp(block_.data(), kAlign));
        used_ = 0;
        return true;
    }
    bool ok() const { return block_.ok(); }

private:
    static constexpr std::size_t kAlign = 64;
    Buffer<unsigned char> block_;
    unsigned char* base_ = nullptr;
    std::size_t used_ = 0;
};

}  // namespace zel
