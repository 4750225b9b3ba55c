/*
 * Answers an ioctl from start to log entry. serve_request opens the entry, dispatch looks the
 * request word up in a fixed table and copies the caller's record in, and answer decides between
 * an injected fault, an early error and the row's handler. Handlers edit the copied record, send
 * it back with reply, and return 0 or a positive error number, which answer turns into -1 plus
 * error. Contexts, the lock holder and the configured answers live in the shared kernel state, so
 * one request sees what earlier ones left. serve_request takes no lock itself, while the exported
 * functions at the end do.
 */
#include "emulator/requests.h"

#include "emulator/bytes.h"
#include "emulator/requests_overlay.h"
#include "emulator/user_memory.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace kqg_emu {
namespace {

// Decides how the argument is used: Value rows leave it to the handler as a plain number, Record
// rows treat it as an address from which dispatch copies the record.
enum class Arg { None, Value, Record };

using Handler = int (*)(Call &);

// Requests are matched on the whole `word`; `length` drives the copying in both directions and may
// differ from the size coded in the word.
struct RequestKind {
    unsigned nr;
    uint32_t word;
    Arg arg;
    uint16_t length;  // bytes of the record the kernel reads at the argument
    Handler handler;  // none: accepted without effect
};

// Dereferences without a check: answer has already refused a minor without a card with ENODEV
// before a handler runs.
const kqg_emu_card &card_of(const Call &call) { return *call.state.card(call.minor); }

// Works in two passes. With address 0 the caller learns just the length; with a buffer it gets the
// text too. The sizes are compared as signed numbers, so a caller's 0xffffffff counts as -1 and is
// refused.
int bus_identifier(Call &call)
{
    const char *text = card_of(call).busid;
    auto length = static_cast<uint32_t>(std::strlen(text));
    uint64_t address = load64(call.record, 8);
    if (address) {
        // The caller sized its buffer by the first pass; a smaller one takes nothing.
        if (static_cast<int32_t>(load32(call.record, 0)) < static_cast<int32_t>(length))
            return EINVAL;
        // The terminating zero is neither copied nor counted: "PCI:1:0:0" gives 9 bytes and length
        // 9.
        if (int error = copy_to_user(address, text, length))
            return error;
    }
    store32(call.record, 0, length);
    return reply(call);
}

// KQG_EMU_ANY accepts whatever the caller asks for; another value must equal it as a 32-bit
// pattern.
bool describes(int configured, uint32_t asked)
{
    return configured == KQG_EMU_ANY || static_cast<uint32_t>(configured) == asked;
}

int display_information(Call &call)
{
    const kqg_emu_card &card = card_of(call);
    uint32_t server = load32(call.record, 0);
    uint32_t screen = load32(call.record, 4);
    if (!describes(card.x_server, server) || !describes(card.screen, screen))
        return EINVAL;
    // Without a configured word the card's own minor is reported, so minor 1 answers 1.
    const int heads = call.state.kernel.heads_word;
    store32(call.record, 8, static_cast<uint32_t>(heads == KQG_EMU_ANY ? card.minor : heads));
    store32(call.record, 12, card.device_id);
    store32(call.record, 16, server);
    store32(call.record, 20, screen);
    store32(call.record, 24, call.state.kernel.head_screens[0]);
    store32(call.record, 28, call.state.kernel.head_screens[1]);
    return reply(call);
}

// Skips 0, because lock_holder uses 0 for "nobody", and skips ids still in use, which matters once
// the counter wraps from 0xffffffff to 0.
uint32_t new_context_id(KernelObjects &kernel)
{
    while (kernel.next_context == 0 || kernel.contexts.count(kernel.next_context))
        ++kernel.next_context;
    return kernel.next_context++;
}

int create_context(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    uint32_t id = new_context_id(kernel);
    store32(call.record, 0, id);
    if (int error = reply(call))
        return error;
    // Registered only after the caller has received the id, so a failed copy leaves no context
    // behind. The number itself is used up either way.
    kernel.contexts.insert(id);
    return 0;
}

// Keeps the low 32 bits of the argument: 0x100000005 names context 5.
uint32_t context_argument(const Call &call) { return static_cast<uint32_t>(call.arg); }

int destroy_context(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    uint32_t id = context_argument(call);
    if (!kernel.contexts.erase(id))
        return EINVAL;
    // A destroyed holder must give up the lock: unlock refuses unknown contexts, so otherwise
    // every later lock would end in EBUSY.
    if (kernel.lock_holder == id)
        kernel.lock_holder = 0;
    return 0;
}

int lock(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    uint32_t id = context_argument(call);
    if (!kernel.contexts.count(id))
        return EINVAL;
    // Never waits. The holder may lock again, but nothing is counted, so a single unlock frees it.
    if (kernel.lock_holder != 0 && kernel.lock_holder != id)
        return EBUSY;
    kernel.lock_holder = id;
    return 0;
}

int unlock(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    uint32_t id = context_argument(call);
    if (!kernel.contexts.count(id) || kernel.lock_holder != id)
        return EINVAL;
    kernel.lock_holder = 0;
    return 0;
}

// The bytes the kernel puts into region `region` of the output capabilities.
void fill_pattern(unsigned char *bytes, size_t size, unsigned region)
{
    // Values wrap at a byte: region 1 starts 0x40, 0x41, while region 3 starts at 0xc0 and reaches
    // 0x00 at offset 64.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(region * 0x40 + i);
}

int fill_user_region(uint64_t address, size_t size, unsigned region)
{
    // Tested before the address, so an empty region needs no buffer and a null address is then
    // accepted.
    if (size == 0)
        return 0;
    if (address == 0)
        return EFAULT;
    std::vector<unsigned char> bytes(size);
    fill_pattern(bytes.data(), size, region);
    return copy_to_user(address, bytes.data(), size);
}

bool sizes_as_reported(const unsigned char *record, const OutputCaps &caps)
{
    return load32(record, 16) == caps.data_size && load32(record, 32) == caps.count1 &&
           load32(record, 36) == caps.size1 && load32(record, 48) == caps.count2 &&
           load32(record, 52) == caps.size2;
}

// Second pass: the caller has sized its buffers by the first.
int fill_output_tables(const Call &call, const OutputCaps &caps)
{
    // Checked before any copying, so a caller with outdated sizes gets EINVAL and untouched
    // buffers.
    if (!sizes_as_reported(call.record, caps))
        return EINVAL;
    // The count is widened to size_t before multiplying, so where size_t has 64 bits the product
    // cannot wrap at 32. A failure in a later region leaves the earlier ones filled.
    if (int error = fill_user_region(load64(call.record, 40),
                                     size_t{caps.count1} * caps.size1, 1))
        return error;
    if (int error = fill_user_region(load64(call.record, 56),
                                     size_t{caps.count2} * caps.size2, 2))
        return error;
    return fill_user_region(load64(call.record, 24), caps.data_size, 3);
}

int output_capabilities(Call &call)
{
    const OutputCaps &caps = call.state.kernel.output_caps;
    // One non-zero address is enough for the second pass; a null address for another region that
    // is not empty then fails with EFAULT.
    bool second_pass = load64(call.record, 24) || load64(call.record, 40) ||
                       load64(call.record, 56);
    if (second_pass) {
        if (int error = fill_output_tables(call, caps))
            return error;
    }
    // Both passes report the pattern and sizes; the three addresses go back as they came.
    fill_pattern(call.record, 16, 0);
    store32(call.record, 16, caps.data_size);
    store32(call.record, 32, caps.count1);
    store32(call.record, 36, caps.size1);
    store32(call.record, 48, caps.count2);
    store32(call.record, 52, caps.size2);
    return reply(call);
}

int probe(Call &call) { return call.arg == 0 ? 0 : EINVAL; }

int video_capabilities(Call &call)
{
    call.record[0] = 1;
    return reply(call);
}

int set_shrink(Call &call)
{
    call.state.kernel.shrink = load32(call.record, 0);
    return 0;
}

// The direction bits equal those of set_shrink, yet the value is written back: reply does not look
// at them. The caller's word must also be readable, since dispatch copies it in first.
int get_shrink(Call &call)
{
    store32(call.record, 0, call.state.kernel.shrink);
    return reply(call);
}

int set_boot_noise_patch_end(Call &) { return 0; }

// Word 1 names the event: the vertical blank of display 1 or 2, which passes at once.
int wait_event(Call &call)
{
    // Words 0 and 2 must be 0: {0, 2, 0} succeeds, {0, 3, 0} and {1, 2, 0} give EINVAL.
    uint32_t event = load32(call.record, 4);
    bool known = (event == 1 || event == 2) && !load32(call.record, 0) && !load32(call.record, 8);
    return known ? 0 : EINVAL;
}

// A word packs direction, size, type and number: 0xc0206401 is direction 3, size 0x20 = 32, type
// 0x64 = 'd', number 1. Rows without a handler still have their record read and logged, and an
// unreadable one fails. Numbers with no row, such as 0x28, end in ENOTTY.
constexpr RequestKind kRequests[] = {
    {0x00, 0xc0106400, Arg::Record, 16, bus_identifier},
    {0x01, 0xc0206401, Arg::Record, 32, display_information},
    {0x02, 0xc0246402, Arg::Record, 36, nullptr},
    {0x03, 0xc0046403, Arg::Record, 4, create_context},
    {0x04, 0xc0046404, Arg::Value, 0, destroy_context},
    {0x05, 0xc0046405, Arg::Value, 0, lock},
    {0x06, 0xc0046406, Arg::Value, 0, unlock},
    {0x07, 0xc0386407, Arg::Record, 56, nullptr},
    {0x08, 0xc0f06408, Arg::Record, 240, add_drawable},
    {0x09, 0xc0046409, Arg::Value, 0, remove_drawable},
    {0x0a, 0xc020640a, Arg::Record, 32, drawable_size},
    {0x0b, 0xc010640b, Arg::Record, 16, nullptr},
    {0x0c, 0xc040640c, Arg::Record, 64, output_capabilities},
    {0x0d, 0xc098640d, Arg::Record, 152, nullptr},
    {0x0e, 0xc014640e, Arg::Record, 20, nullptr},
    {0x0f, 0xc020640f, Arg::Record, 32, nullptr},
    {0x10, 0xc0086410, Arg::Record, 8, nullptr},
    {0x11, 0xc0446411, Arg::Record, 68, nullptr},
    {0x12, 0x00006412, Arg::None, 0, nullptr},
    {0x13, 0x00006413, Arg::None, 0, nullptr},
    {0x14, 0xc00c6414, Arg::Record, 12, nullptr},
    {0x15, 0x40106415, Arg::Record, 16, nullptr},
    {0x16, 0x00006416, Arg::None, 0, nullptr},
    // Declared with 8 bytes, it carries the address of the 32-byte escape record.
    {0x17, 0x40086417, Arg::Record, 32, serve_escape},
    {0x18, 0x40086418, Arg::Record, 8, nullptr},
    {0x19, 0x40586419, Arg::Record, 88, nullptr},
    {0x1a, 0x4058641a, Arg::Record, 88, nullptr},
    {0x1b, 0x4004641b, Arg::Record, 4, nullptr},
    {0x1c, 0x4004641c, Arg::Record, 4, nullptr},
    {0x1d, 0x4020641d, Arg::Record, 32, nullptr},
    {0x1e, 0x4008641e, Arg::Value, 0, probe},
    {0x1f, 0xc038641f, Arg::Record, 56, nullptr},
    {0x20, 0x40046420, Arg::Record, 4, nullptr},
    {0x21, 0xc0186421, Arg::Record, 24, nullptr},
    {0x22, 0x40086422, Arg::Record, 8, nullptr},
    {0x23, 0x40086423, Arg::Record, 8, nullptr},
    {0x24, 0xc0206424, Arg::Record, 32, create_overlay},
    // Declared with 4 bytes, it carries the 16-byte overlay record.
    {0x25, 0xc0046425, Arg::Record, 16, destroy_overlay},
    {0x26, 0xc0286426, Arg::Record, 40, update_overlay},
    {0x27, 0xc0186427, Arg::Record, 24, flip_overlay},
    {0x29, 0xc0016429, Arg::Record, 1, video_capabilities},
    {0x2a, 0xc008642a, Arg::Record, 8, nullptr},
    {0x2b, 0xc014642b, Arg::Record, 20, nullptr},
    {0x2c, 0xc00c642c, Arg::Record, 12, nullptr},
    {0x2f, 0xc00c642f, Arg::Record, 12, nullptr},
    {0x30, 0x40086430, Arg::Record, 8, nullptr},
    {0x31, 0x403c6431, Arg::Record, 60, nullptr},
    {0x32, 0x400c6432, Arg::Record, 12, nullptr},
    {0x33, 0x40186433, Arg::Record, 24, nullptr},
    {0x34, 0x40706434, Arg::Record, 112, nullptr},
    {0x35, 0x400c6435, Arg::Record, 12, wait_event},
    {0x36, 0x40046436, Arg::Record, 4, nullptr},
    {0x37, 0x40046437, Arg::Record, 4, set_shrink},
    {0x38, 0x40046438, Arg::Record, 4, get_shrink},
    // The value itself is the argument.
    {0x39, 0x40046439, Arg::Value, 0, set_boot_noise_patch_end},
    {0x3a, 0x0000643a, Arg::None, 0, nullptr},
};

constexpr unsigned kDirectionShift = 30, kSizeShift = 16, kTypeShift = 8;

// Ties each row's columns to its word. Requests 0x17 and 0x25 are exempt from the size match
// because they carry more than they declare. The last test protects dispatch, which copies
// `length` bytes into the fixed array in Call.
constexpr bool well_formed(const RequestKind &kind)
{
    uint32_t size = (kind.word >> kSizeShift) & 0x3fff;
    bool sized = kind.arg != Arg::Record || kind.length == size || kind.nr == 0x17 ||
                 kind.nr == 0x25;
    return (kind.word & 0xff) == kind.nr && ((kind.word >> kTypeShift) & 0xff) == 'd' &&
           (kind.word >> kDirectionShift) != 2 && sized && kind.length <= sizeof Call::record;
}

// Evaluated at compile time, so a mistyped row stops the build. Adding or removing a row means
// changing the count here.
constexpr bool table_well_formed()
{
    for (const RequestKind &kind : kRequests)
        if (!well_formed(kind))
            return false;
    return std::size(kRequests) == 56;
}
static_assert(table_well_formed(), "request table out of step with the request words");

// The kernel sees a 32-bit request word: type, number, direction and size must all match.
const RequestKind *decode(unsigned long word)
{
    // Dropping the upper half lets a sign-extended 0xffffffffc0106400 match 0xc0106400.
    auto received = static_cast<uint32_t>(word);
    for (const RequestKind &kind : kRequests)
        if (kind.word == received)
            return &kind;
    return nullptr;
}

struct Outcome {
    int result;
    int error;
};

constexpr Outcome failed(int error) { return {-1, error}; }

// Uses up one injected failure: with `times` 2, two requests of this number fail, the second
// erases the entry, and the third is served normally.
bool take_fault(Settings &settings, unsigned nr, int *error)
{
    auto found = settings.request_faults.find(nr);
    if (found == settings.request_faults.end() || found->second.times == 0)
        return false;
    *error = found->second.error;
    if (--found->second.times == 0)
        settings.request_faults.erase(found);
    return true;
}

// The order sets which error wins: injected fault, missing card, unreadable record, handler. A
// request stopped early changes no kernel object.
Outcome answer(const RequestKind &kind, Call &call, bool record_read)
{
    int error = 0;
    if (take_fault(call.state.current, kind.nr, &error))
        return failed(error);
    if (!call.state.card(call.minor))
        return failed(ENODEV);
    if (kind.arg == Arg::Record && !record_read)
        return failed(EFAULT);
    error = kind.handler ? kind.handler(call) : 0;
    return error ? failed(error) : Outcome{0, 0};
}

Outcome dispatch(State &s, const OpenFile &file, kqg_emu_request &entry)
{
    const RequestKind *kind = decode(entry.word);
    // Refused before answer is reached, so such a call consumes no injected fault and logs no
    // record bytes.
    if (!kind || !S_ISCHR(file.inode->mode))
        return failed(ENOTTY);
    Call call{s, entry.minor, kind->nr, entry.arg, {}, kind->length};
    // A failed read is only remembered here, so that answer can report an injected fault or ENODEV
    // ahead of EFAULT.
    bool record_read = kind->arg == Arg::Record &&
                       copy_from_user(call.record, entry.arg, kind->length) == 0;
    // Logged before the handler runs, so the entry shows what the caller sent and not the reply.
    if (record_read) {
        std::memcpy(entry.data, call.record, kind->length);
        entry.data_len = kind->length;
    }
    return answer(*kind, call, record_read);
}

}  // namespace

// Copies the full table length, not just the changed bytes, so untouched fields return as they
// were read.
int reply(Call &call) { return copy_to_user(call.arg, call.record, call.length); }

// `fd` must already be in `files`. The entry is added after the outcome is known, so failures are
// logged as well as successes.
int serve_request(State &s, int fd, unsigned long word, uintptr_t arg, int *error)
{
    const OpenFile &file = s.files.at(fd);
    kqg_emu_request entry{};
    entry.fd = fd;
    entry.minor = static_cast<int>(file.inode->minor);
    entry.word = word;
    entry.arg = arg;
    Outcome outcome = dispatch(s, file, entry);
    entry.result = outcome.result;
    entry.error = outcome.error;
    s.requests.add(entry);
    *error = outcome.error;
    return outcome.result;
}

}  // namespace kqg_emu

// Passing KQG_EMU_ANY as `heads_word` makes display_information answer with each card's minor.
KQG_EMU_API void kqg_emu_set_display_heads(int heads_word, uint32_t first_screen,
                                           uint32_t second_screen)
{
    kqg_emu::locked([&](kqg_emu::State &s) {
        s.kernel.heads_word = heads_word;
        s.kernel.head_screens[0] = first_screen;
        s.kernel.head_screens[1] = second_screen;
    });
}

KQG_EMU_API uint32_t kqg_emu_shrink(void)
{
    return kqg_emu::locked([](kqg_emu::State &s) { return s.kernel.shrink; });
}
