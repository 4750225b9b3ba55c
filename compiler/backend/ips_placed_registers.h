// The register channels of the instructions a block's IPS DAG build has placed so far, kept
// per channel in the order they were placed, so that the conflict rules find the nearest
// earlier writer of a channel, and every earlier writer and reader of it, without scanning
// the placed instructions for each register an instruction touches.
//
// The build places the block's instructions one after another, each at the (node, slot)
// after the one before, and asks the rules about an instruction before it records it here.
// The index therefore holds exactly the instructions placed before the one asked about
// while `answersFor` holds. The walks that fill it read nothing a build changes (the
// scheduling words, the wait flags, the group end mark), so an instruction's channels
// recorded when it was placed are the ones a scan would find later in the same build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compiler/backend/scm_conflict_rules.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

class IpsPlacedRegisters {
public:
    // Room for about `instructionCount` instructions; more only grow the storage.
    explicit IpsPlacedRegisters(uint32_t instructionCount) { reset(instructionCount); }

    // Empty again, as if made for `instructionCount` instructions; the storage is kept.
    void reset(uint32_t instructionCount) {
        const std::size_t touches = 4 * (std::size_t{instructionCount} + 1);
        touches_.clear();
        channels_.clear();
        touches_.reserve(touches);
        channels_.reserve(touches);
        bits_ = 4;
        while ((std::size_t{1} << bits_) < 2 * touches) {
            ++bits_;
        }
        emptySlots();
        lastNode_ = SCM_NONE;
        lastSlot_ = SCM_NONE;
        readsOf_ = nullptr;
        reads_.clear();
    }

    // Whether the index holds exactly the instructions placed before (node, slot): the place
    // right after the last one recorded, in its node or at the start of the next node.
    bool answersFor(uint32_t node, uint32_t slot) const {
        if (lastNode_ == SCM_NONE) {
            return node == 0 && slot == 0;
        }
        return (node == lastNode_ && slot == lastSlot_ + 1) || (node == lastNode_ + 1 && slot == 0);
    }

    // The rules walk the reads of the instruction they mark conflicts for as `place` does (the
    // IPS reads of forEachRegisterRead): they hand each one here, and the placing of that
    // instruction takes them instead of walking again. A walk that did not end (a failing
    // mark) is not taken: readsOf_ names the instruction only once its walk is complete.
    void startReads() {
        readsOf_ = nullptr;
        reads_.clear();
    }
    void noteRead(uint32_t reg, uint32_t mirKind) { reads_.push_back({reg, mirKind}); }
    void endReads(const MIR_INST_EXC* pInst) { readsOf_ = pInst; }

    // Records the channels the instruction placed at (node, slot) writes and reads.
    void place(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t node, uint32_t slot) {
        lastNode_ = node;
        lastSlot_ = slot;
        scm_conflict_rules::forEachRegisterWrite(
            pInfo, pInst, [&](uint32_t reg, uint32_t kind) { touch(reg, kind, node, slot, kWrites); });
        if (readsOf_ == pInst) {
            for (const Read& read : reads_) {
                touch(read.reg, read.mirKind, node, slot, kReads);
            }
        } else {
            scm_conflict_rules::forEachRegisterRead(
                pInfo, pInst,
                [&](uint32_t reg, uint32_t kind, bool) {
                    touch(reg, kind, node, slot, kReads);
                    return SCM_STATUS_SUCCESS;
                },
                true);
        }
        readsOf_ = nullptr;
    }

    // The newest recorded writer of the channel, as (node, slot); false when none.
    bool newestWriter(uint32_t reg, uint32_t mirKind, uint32_t* pNode, uint32_t* pSlot) const {
        const uint32_t c = slots_[find(keyOf(reg, mirKind))];
        if (c == SCM_NONE || channels_[c].writer == SCM_NONE) {
            return false;
        }
        *pNode = touches_[channels_[c].writer].node;
        *pSlot = touches_[channels_[c].writer].slot;
        return true;
    }

    // Calls visit(node, slot, writes, reads) for every recorded instruction that writes or
    // reads the channel, oldest first.
    template <typename F>
    void forEachToucher(uint32_t reg, uint32_t mirKind, F visit) const {
        const uint32_t c = slots_[find(keyOf(reg, mirKind))];
        for (uint32_t t = c != SCM_NONE ? channels_[c].first : SCM_NONE; t != SCM_NONE; t = touches_[t].next) {
            const Touch& touch = touches_[t];
            visit(touch.node, touch.slot, (touch.flags & kWrites) != 0, (touch.flags & kReads) != 0);
        }
    }

private:
    static constexpr uint8_t kWrites = 1;
    static constexpr uint8_t kReads = 2;

    // One instruction's writes and reads of one channel; `next` the channel's next toucher.
    struct Touch {
        uint32_t node;
        uint32_t slot;
        uint32_t next;
        uint8_t flags;
    };
    // One read register channel handed over by the rules.
    struct Read {
        uint32_t reg;
        uint32_t mirKind;
    };
    // One channel: its first and last touch and its newest writing touch.
    struct Channel {
        uint64_t key;
        uint32_t first;
        uint32_t last;
        uint32_t writer;
    };

    static uint64_t keyOf(uint32_t reg, uint32_t mirKind) { return uint64_t{mirKind} << 32 | reg; }

    // The key's slot, or the free one where it would go.
    std::size_t find(uint64_t key) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
        while (slots_[i] != SCM_NONE && channels_[slots_[i]].key != key) {
            i = (i + 1) & mask;
        }
        return i;
    }

    // The channel's record, made when it is first touched.
    Channel& channelOf(uint64_t key) {
        std::size_t i = find(key);
        if (slots_[i] == SCM_NONE) {
            if (2 * (channels_.size() + 1) > slots_.size()) {
                grow();
                i = find(key);
            }
            slots_[i] = static_cast<uint32_t>(channels_.size());
            channels_.push_back({key, SCM_NONE, SCM_NONE, SCM_NONE});
        }
        return channels_[slots_[i]];
    }

    // Every slot free, 2^bits_ of them. Every DAG build empties the table: it is filled as bytes
    // (SCM_NONE has every byte set), which the library does in wide stores; a fill element by
    // element cost about 500 instructions a build.
    void emptySlots() {
        static_assert(SCM_NONE == 0xFFFFFFFFu);
        slots_.resize(std::size_t{1} << bits_);
        std::memset(slots_.data(), 0xFF, slots_.size() * sizeof(uint32_t));
    }

    void grow() {
        ++bits_;
        emptySlots();
        for (uint32_t c = 0; c < channels_.size(); ++c) {
            slots_[find(channels_[c].key)] = c;
        }
    }

    // The instruction at (node, slot) touches the channel: one touch per instruction and
    // channel, however often its walks name the channel.
    void touch(uint32_t reg, uint32_t mirKind, uint32_t node, uint32_t slot, uint8_t flag) {
        Channel& channel = channelOf(keyOf(reg, mirKind));
        if (channel.last == SCM_NONE || touches_[channel.last].node != node || touches_[channel.last].slot != slot) {
            const auto t = static_cast<uint32_t>(touches_.size());
            touches_.push_back({node, slot, SCM_NONE, 0});
            (channel.last == SCM_NONE ? channel.first : touches_[channel.last].next) = t;
            channel.last = t;
        }
        touches_[channel.last].flags |= flag;
        if (flag == kWrites) {
            channel.writer = channel.last;
        }
    }

    unsigned bits_ = 4;
    uint32_t lastNode_ = SCM_NONE;
    uint32_t lastSlot_ = SCM_NONE;
    std::vector<uint32_t> slots_;
    std::vector<Channel> channels_;
    std::vector<Touch> touches_;
    const MIR_INST_EXC* readsOf_ = nullptr;
    std::vector<Read> reads_;
};
