// The control and inspection interface of kqg_emu.h.
#include "emulator/emu_state.h"

#include <sys/stat.h>
#include <cstdio>

namespace kqg_emu {
namespace {

// Reads the environment when the emulator is loaded, even if nothing calls it early.
__attribute__((constructor)) void load() { state(); }

std::string node_name(int minor)
{
    // The longest result, "card-2147483648", needs 16 bytes with its terminator, so the name is
    // never cut short.
    char name[32];
    std::snprintf(name, sizeof name, "card%d", minor);
    return name;
}

}  // namespace
}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API void kqg_emu_reset(void)
{
    // restore() leaves `files` and open_file_count alone, so the count still matches the
    // descriptors opened before the reset.
    locked([](State &s) { s.restore(); });
}

// Answers -1 and keeps the old cards when valid_cards refuses the list. A count of 0 is accepted,
// even with a null pointer, and leaves no card at all. Only `current` changes, so a reset brings
// the environment's cards back.
KQG_EMU_API int kqg_emu_configure_cards(const kqg_emu_card *cards, size_t count)
{
    if (!valid_cards(cards, count))
        return -1;
    locked([&](State &s) { s.current.cards.assign(cards, cards + count); });
    return 0;
}

KQG_EMU_API void kqg_emu_set_dev_dir(int present, unsigned mode, unsigned uid, unsigned gid)
{
    // With `present` set, the entry "" gets a new inode and the nodes below it stay. Otherwise the
    // whole tree is emptied, because no node may outlive its directory. File-type bits in `mode`
    // are masked off, so 0100755 is stored as S_IFDIR | 0755.
    locked([&](State &s) {
        if (present)
            s.tree.entries[""] = new_inode(s.tree, S_IFDIR | (mode & 07777), uid, gid);
        else
            s.tree.entries.clear();
    });
}

// Answers 1 when the directory exists, or 0 with the outputs untouched. A null pointer skips that
// value.
KQG_EMU_API int kqg_emu_dev_dir(unsigned *mode, unsigned *uid, unsigned *gid)
{
    return locked([&](State &s) {
        auto found = s.tree.entries.find("");
        if (found == s.tree.entries.end())
            return 0;
        const Inode &directory = *found->second;
        if (mode)
            *mode = directory.mode & 07777;
        if (uid)
            *uid = directory.uid;
        if (gid)
            *gid = directory.gid;
        return 1;
    });
}

KQG_EMU_API int kqg_emu_node(int minor, unsigned *mode, unsigned *major, unsigned *node_minor)
{
    return locked([&](State &s) {
        auto found = s.tree.entries.find(node_name(minor));
        if (found == s.tree.entries.end())
            return 0;
        const Inode &node = *found->second;
        // The mode goes out whole, with its file-type bits, whereas kqg_emu_dev_dir gives the
        // permission bits alone.
        if (mode)
            *mode = node.mode;
        if (major)
            *major = node.major;
        if (node_minor)
            *node_minor = node.minor;
        return 1;
    });
}

// A node needs its directory: planting one makes "/dev/kqg" exist if it did not.
KQG_EMU_API void kqg_emu_plant_node(int minor, unsigned mode, unsigned major,
                                    unsigned node_minor)
{
    locked([&](State &s) {
        if (!s.tree.entries.count(""))
            s.tree.entries[""] = new_inode(s.tree, S_IFDIR | 0755, 0, 0);
        // A mode without file-type bits becomes a character device: 0666 is stored as S_IFCHR |
        // 0666. A mode that has them is kept, so a test can plant a regular file where a node
        // belongs.
        unsigned typed = (mode & S_IFMT) ? mode : (S_IFCHR | mode);
        auto node = new_inode(s.tree, typed, 0, 0);
        node->major = major;
        node->minor = node_minor;
        // This replaces an inode already entered under the name. Descriptors open on the old one
        // keep it through their shared pointer.
        s.tree.entries[node_name(minor)] = node;
    });
}

KQG_EMU_API size_t kqg_emu_node_op_count(void)
{
    return locked([](State &s) { return s.node_ops.size(); });
}

// Index 0 is the oldest entry still kept. Once the journal is full, each new entry drops the
// oldest and moves the others down by one index. Answers -1 for an index past the end or a null
// `out`.
KQG_EMU_API int kqg_emu_get_node_op(size_t index, kqg_emu_node_op *out)
{
    return locked([&](State &s) { return s.node_ops.get(index, out) ? 0 : -1; });
}

KQG_EMU_API size_t kqg_emu_request_count(void)
{
    return locked([](State &s) { return s.requests.size(); });
}

KQG_EMU_API int kqg_emu_get_request(size_t index, kqg_emu_request *out)
{
    return locked([&](State &s) { return s.requests.get(index, out) ? 0 : -1; });
}

KQG_EMU_API size_t kqg_emu_escape_count(void)
{
    return locked([](State &s) { return s.escapes.size(); });
}

KQG_EMU_API int kqg_emu_get_escape(size_t index, kqg_emu_escape *out)
{
    return locked([&](State &s) { return s.escapes.get(index, out) ? 0 : -1; });
}

KQG_EMU_API unsigned kqg_emu_violation_count(void)
{
    return locked([](State &s) { return s.violations; });
}

// The text stays valid until the next refused escape or reset.
KQG_EMU_API const char *kqg_emu_last_violation(void)
{
    return locked([](State &s) { return s.last_violation.c_str(); });
}

KQG_EMU_API void kqg_emu_fail_request(unsigned nr, int error, unsigned times)
{
    // A second call for the same request replaces its fault and count instead of adding to them.
    locked([&](State &s) { s.current.request_faults[nr] = RequestFault{error, times}; });
}

KQG_EMU_API void kqg_emu_fail_escape(uint32_t code, uint32_t status, unsigned times)
{
    locked([&](State &s) { s.current.escape_faults[code] = EscapeFault{status, times}; });
}

KQG_EMU_API void kqg_emu_fail_subcode(uint32_t sub_code, uint32_t status, unsigned times)
{
    locked([&](State &s) { s.current.subcode_faults[sub_code] = EscapeFault{status, times}; });
}

KQG_EMU_API void kqg_emu_set_output_caps(unsigned count1, unsigned size1, unsigned count2,
                                         unsigned size2, unsigned data_size)
{
    locked([&](State &s) {
        // The caps belong to the kernel objects, so a reset returns them to the defaults of
        // OutputCaps.
        s.kernel.output_caps = OutputCaps{count1, size1, count2, size2, data_size};
    });
}

KQG_EMU_API int kqg_emu_open_node_count(void)
{
    // The count is atomic and is read without taking the state's mutex.
    return open_file_count.load(std::memory_order_acquire);
}

KQG_EMU_API void kqg_emu_set_gpu_count(unsigned count)
{
    locked([&](State &s) { s.kernel.gpu_count = count; });
}

KQG_EMU_API void kqg_emu_set_revision(uint8_t revision)
{
    locked([&](State &s) { s.current.revision = revision; });
}

KQG_EMU_API int kqg_emu_set_code_table(int stage, const kqg_emu_code_record *records, size_t count)
{
    // The stage is checked first because it indexes the table below. Null `records` pass only with
    // a count of 0, which empties the stage's table.
    if (!valid_stage(stage) || count > KQG_EMU_CODE_RECORDS_MAX || (count && !records))
        return -1;
    locked([&](State &s) {
        s.kernel.fixed_stage_code.stages[stage].records.assign(records, records + count);
    });
    return 0;
}

KQG_EMU_API void kqg_emu_misreport_code_count(int stage, uint32_t count, unsigned times)
{
    // There is no result to report through, so an invalid stage is ignored without a word.
    if (!valid_stage(stage))
        return;
    locked([&](State &s) {
        CodeTable &table = s.kernel.fixed_stage_code.stages[stage];
        table.misreported_count = count;
        table.misreport_times = times;
    });
}

KQG_EMU_API void kqg_emu_set_gbc_addresses(uint32_t first, uint32_t second, uint32_t third)
{
    locked([&](State &s) { s.kernel.fixed_stage_code.gbc = {first, second, third}; });
}

KQG_EMU_API void kqg_emu_set_engine_capability(uint32_t word)
{
    locked([&](State &s) { s.kernel.engine_capability = word; });
}

KQG_EMU_API void kqg_emu_set_hw_context_answer(uint32_t word)
{
    locked([&](State &s) { s.kernel.hw_context_answer = word; });
}

KQG_EMU_API void kqg_emu_misreport_context(uint32_t buffer_bytes, uint32_t allocation_entries,
                                           uint32_t patch_entries, unsigned times)
{
    locked([&](State &s) {
        s.kernel.gpu.misreport =
            ContextMisreport{buffer_bytes, allocation_entries, patch_entries, times};
    });
}
