// A dropped-file parameter: FMOD Studio hands the plug-in the bytes of a WAV file, stores them in the
// project and the banks, and asks for them back. The bytes are kept as a copy (what FMOD stores), parsed on
// the API thread into a record, and the record is handed to the mixer without locks:
//
//   API thread                          mixer thread (top of a block)
//   pending <- new record (or "clear")  if retired is empty: current -> retired, pending -> current
//   free whatever sits in retired
//
// Only the API thread frees records; the mixer merely gives them up. Publishing before reclaiming means a
// record never waits in `pending` for longer than one block.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zel_fmod_abi.h"
#include "zel_memory.h"
#include "zel_params.h"

namespace zel {

// Record: a trivially destructible header at the start of one FMOD block (tables may follow it in the
// same block). The parser allocates it with `allocRecord` and reports FMOD_ERR_FORMAT or FMOD_ERR_MEMORY.
template <class Record>
class DataParam {
    static_assert(std::is_trivially_destructible<Record>::value, "records are freed as raw FMOD memory");
    // Records sit at the start of an FMOD block, which every allocator aligns to at least 8 bytes.
    static_assert(alignof(Record) <= 8, "a record must not need more alignment than FMOD blocks give");

public:
    DataParam() = default;
    DataParam(const DataParam&) = delete;
    DataParam& operator=(const DataParam&) = delete;
    ~DataParam() { releaseAll(); }

    void init(FMOD_DSP_STATE* state, const char* path) {
        state_ = state;
        path_ = path;
    }

    // Memory for a record of `bytes` bytes (the header plus whatever tables follow it), or null.
    Record* allocRecord(std::size_t bytes) {
        void* block = fmodAlloc(state_, bytes < sizeof(Record) ? sizeof(Record) : bytes, path_);
        return block ? new (block) Record() : nullptr;
    }
    void freeRecord(Record* record) { fmodFree(state_, record, path_); }

    // API thread. `parse(bytes, length, Record*& out)` returns FMOD_OK with a record, or an error code.
    // The kept bytes always belong to the sound that plays, so the project stores what it will reload: a file
    // that cannot be used (19), or whose copy or record cannot be allocated (38), changes nothing, and the
    // previous file and its sound stay. The new bytes are copied before the old ones are freed: the host may
    // hand back the very pointer getData gave it.
    template <class Parse>
    FMOD_RESULT set(const void* data, unsigned int length, Parse&& parse) {
        if (!data || length == 0) {
            freeBlob();
            publish(clearMarker());
            return FMOD_OK;
        }
        auto* copy = static_cast<std::uint8_t*>(fmodAlloc(state_, length, path_));
        if (!copy) return FMOD_ERR_MEMORY;
        std::memcpy(copy, data, length);

        Record* record = nullptr;
        FMOD_RESULT result = parse(static_cast<const std::uint8_t*>(copy), length, record);
        if (result == FMOD_OK && !record) result = FMOD_ERR_MEMORY;
        if (result != FMOD_OK) {
            if (record) freeRecord(record);
            fmodFree(state_, copy, path_);
            reclaimRetired();
            return result;
        }
        freeBlob();
        blob_ = copy;
        blobSize_ = length;
        publish(record);
        return FMOD_OK;
    }

    // API thread: the kept bytes and their display string ("none", or the plug-in's own empty text).
    FMOD_RESULT get(void** data, unsigned int* length, char* valuestr, const char* emptyText = "none") const {
        if (data) *data = blob_;
        if (length) *length = blobSize_;
        if (blobSize_ == 0)
            valueString(valuestr, "%s", emptyText);
        else
            valueString(valuestr, "%u bytes", blobSize_);
        return FMOD_OK;
    }

    // Mixer thread, once per block: the record to play from (null when none was dropped or it was cleared).
    const Record* acquire() {
        if (pending_.load(std::memory_order_acquire) != nullptr &&
            retired_.load(std::memory_order_acquire) == nullptr) {
            Record* next = pending_.exchange(nullptr, std::memory_order_acq_rel);
            if (next) {
                retired_.store(current_, std::memory_order_release);
                current_ = next == clearMarker() ? nullptr : next;
            }
        }
        return current_;
    }

    // Mixer thread: the next acquire() takes a new record (or a clear).
    bool handingOver() const {
        return pending_.load(std::memory_order_acquire) != nullptr &&
               retired_.load(std::memory_order_acquire) == nullptr;
    }

    // The record the mixer last acquired (mixer thread).
    const Record* current() const { return current_; }

    unsigned int blobSize() const { return blobSize_; }

private:
    // Stands for "withdraw the record" in `pending`; never dereferenced or freed.
    static Record* clearMarker() {
        alignas(Record) static std::uint8_t marker[sizeof(Record)];
        return reinterpret_cast<Record*>(marker);
    }

    void publish(Record* record) {
        Record* unseen = pending_.exchange(record, std::memory_order_acq_rel);
        if (unseen && unseen != clearMarker()) freeRecord(unseen);  // the mixer never saw it
        reclaimRetired();
    }

    void reclaimRetired() {
        Record* given = retired_.exchange(nullptr, std::memory_order_acq_rel);
        if (given) freeRecord(given);
    }

    void freeBlob() {
        if (blob_) fmodFree(state_, blob_, path_);
        blob_ = nullptr;
        blobSize_ = 0;
    }

    // Release: the mixer no longer runs, so every slot is ours.
    void releaseAll() {
        Record* p = pending_.exchange(nullptr);
        if (p && p != clearMarker()) freeRecord(p);
        reclaimRetired();
        if (current_) freeRecord(current_);
        current_ = nullptr;
        freeBlob();
    }

    FMOD_DSP_STATE* state_ = nullptr;
    const char* path_ = nullptr;
    std::uint8_t* blob_ = nullptr;
    unsigned int blobSize_ = 0;
    std::atomic<Record*> pending_{nullptr};
    std::atomic<Record*> retired_{nullptr};
    Record* current_ = nullptr;  // mixer-owned between create and release
};

}  // namespace zel
