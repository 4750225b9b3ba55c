// The KQG_EMU_* environment variables, read once when the emulator is loaded.
#include "emulator/emu_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kqg_emu {
namespace {

// These defaults serve both when the variable is unset and when its text is refused.
constexpr uint16_t kDefaultDeviceId = 0x0410;
constexpr uint8_t kDefaultRevision = 1;

void complain(const char *variable, const char *value)
{
    std::fprintf(stderr, "kqg_emu: ignoring %s=\"%s\"\n", variable, value);
}

// An unsigned number (decimal, 0x hexadecimal or 0 octal) that fills the whole text.
bool parse_number(const std::string &text, unsigned long max, unsigned long *out)
{
    // strtoul would take a sign or leading blank, and would turn "-1" into the largest unsigned
    // long, so these are turned away first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // strtoul reports overflow through errno but does not clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // A character left at `end` means the text was not all number, as in "12x". Base 0 reads
    // "0x10" as 16 and "010" as 8. On failure `*out` keeps its value.
    if (errno || *end || value > max)
        return false;
    *out = value;
    return true;
}

// "a:b:c" with each part a number within its limit.
bool parse_triple(const char *text, const unsigned long (&max)[3], unsigned long (&out)[3])
{
    std::string rest = text;
    for (int i = 0; i < 3; ++i) {
        // The last part is not searched for a colon, so in "1:2:3:4" it is "3:4", which
        // parse_number refuses.
        size_t colon = i < 2 ? rest.find(':') : std::string::npos;
        if (i < 2 && colon == std::string::npos)
            return false;
        if (!parse_number(rest.substr(0, colon), max[i], &out[i]))
            return false;
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    return true;
}

// Unset gives one card, while "0" is a valid number and gives none.
unsigned card_count()
{
    const char *text = std::getenv("KQG_EMU_CARDS");
    unsigned long count = 1;
    if (text && !parse_number(text, KQG_EMU_MAX_CARDS, &count)) {
        complain("KQG_EMU_CARDS", text);
        count = 1;
    }
    return static_cast<unsigned>(count);
}

uint16_t device_id()
{
    const char *text = std::getenv("KQG_EMU_DEVICE_ID");
    unsigned long id = kDefaultDeviceId;
    if (text && !parse_number(text, 0xffff, &id)) {
        complain("KQG_EMU_DEVICE_ID", text);
        id = kDefaultDeviceId;
    }
    return static_cast<uint16_t>(id);
}

uint8_t revision()
{
    const char *text = std::getenv("KQG_EMU_REVISION");
    unsigned long value = kDefaultRevision;
    if (text && !parse_number(text, 0xff, &value)) {
        complain("KQG_EMU_REVISION", text);
        value = kDefaultRevision;
    }
    return static_cast<uint8_t>(value);
}

bool dev_dir_present()
{
    const char *text = std::getenv("KQG_EMU_DEV_DIR");
    // An unset variable means the same as "missing" and draws no complaint.
    if (!text || std::strcmp(text, "missing") == 0)
        return false;
    if (std::strcmp(text, "present") == 0)
        return true;
    complain("KQG_EMU_DEV_DIR", text);
    return false;
}

void add_request_fault(Settings &settings)
{
    const char *text = std::getenv("KQG_EMU_FAIL_REQUEST");
    unsigned long parts[3];
    if (!text)
        return;
    // The parts are request, error and times: "0x24:22:3" stores error 22 with a count of 3 under
    // request 0x24.
    if (!parse_triple(text, {0xff, 4095, 0xffffffff}, parts)) {
        complain("KQG_EMU_FAIL_REQUEST", text);
        return;
    }
    settings.request_faults[static_cast<unsigned>(parts[0])] =
        RequestFault{static_cast<int>(parts[1]), static_cast<unsigned>(parts[2])};
}

void add_escape_fault(Settings &settings)
{
    const char *text = std::getenv("KQG_EMU_FAIL_ESCAPE");
    unsigned long parts[3];
    if (!text)
        return;
    // The parts are escape code, status and times, each allowed the full 32 bits.
    if (!parse_triple(text, {0xffffffff, 0xffffffff, 0xffffffff}, parts)) {
        complain("KQG_EMU_FAIL_ESCAPE", text);
        return;
    }
    settings.escape_faults[static_cast<uint32_t>(parts[0])] =
        EscapeFault{static_cast<uint32_t>(parts[1]), static_cast<unsigned>(parts[2])};
}

}  // namespace

Settings load_environment()
{
    // Each reader falls back to its own default, so one bad variable does not disturb the rest. No
    // variable sets `subcode_faults`, which start empty.
    Settings settings;
    settings.cards = default_cards(card_count(), device_id());
    settings.dev_dir_present = dev_dir_present();
    settings.revision = revision();
    add_request_fault(settings);
    add_escape_fault(settings);
    return settings;
}

}  // namespace kqg_emu
