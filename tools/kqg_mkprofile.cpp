// kqg_mkprofile: turns the readable description of the application profiles into the
// enciphered profile file "KQEApp.cfg" that the driver reads.
//
//   kqg_mkprofile [--key-file FILE] DESCRIPTION OUTPUT
//
// The file is enciphered with the driver's default profile key, or with the key in FILE
// (64 hexadecimal digits), which must then be the value of the option that names the
// profile key in the option file of every machine that reads it. The key is taken from a
// file rather than the command line so that it never shows in the process list.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ApplicationPatchManager.h"
#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "tools/kqg_profile.h"

namespace {

using kqgprofile::Bytes;

// Carries each expected error up to main, which catches only this type. readDescription catches it
// on the way to put the file and line in front, so a new check must throw Failure to get the same
// treatment.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Line {
    std::string keyword;
    std::string value;
};

// Carriage return is in the set, so descriptions and key files with CRLF line ends work too. Blank
// text returns early because substr would throw on npos.
std::string trim(const std::string& text)
{
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Expects trimmed text, otherwise a leading blank would give an empty keyword. "text1  My App"
// gives "text1" and "My App": only the first run of blanks separates, later ones stay in the
// value.
Line splitLine(const std::string& text)
{
    std::size_t space = text.find_first_of(" \t");
    if (space == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, space), trim(text.substr(space))};
}

// Decimal, or hexadecimal after "0x".
std::uint32_t parseNumber(const std::string& value)
{
    bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    std::size_t used = 0;
    unsigned long number = 0;
    // stoul reports both a missing number and an overflow with exceptions derived from
    // logic_error. Setting used to 0 sends them to the same message as the other bad values, so an
    // empty value is refused as well.
    try {
        number = std::stoul(value, &used, hex ? 16 : 10);
    } catch (const std::logic_error&) {
        used = 0;
    }
    // A partly read value such as "12ab" has used 2 but size 4 and is refused. The range test
    // matters where unsigned long has 64 bits, since the cast below would silently drop the upper
    // half.
    if (used == 0 || used != value.size() || number > 0xffffffffUL) {
        throw Failure("not a 32-bit number: \"" + value + "\"");
    }
    return static_cast<std::uint32_t>(number);
}

// Texts are converted as the driver converts the executable's path.
std::u32string parseText(const std::string& value)
{
    if (value.empty()) {
        throw Failure("empty text");
    }
    // UTF-8 needs at least one byte per character, so the byte count bounds the number of
    // characters.
    std::vector<wchar_t> wide(value.size() + 1);
    int count = utf8_to_wchar(wide.data(), value.c_str(), static_cast<int>(value.size()));
    if (count <= 0) {
        throw Failure("not UTF-8: \"" + value + "\"");
    }
    std::u32string text;
    for (int i = 0; i < count; ++i) {
        // DataArea::text ends each text with a zero word, so a zero inside would look like its
        // end.
        if (wide[i] == 0) {
            throw Failure("a text cannot hold a zero character");
        }
        text.push_back(static_cast<char32_t>(wide[i]));
    }
    return text;
}

// Bytes are separated by blanks: "0a ff" gives 10 and 255, while "0aff" is refused. An empty value
// gives no bytes, which setPatch accepts only for a patch length of 0.
std::vector<std::uint8_t> parseHex(const std::string& value)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream in(value);
    std::string token;
    while (in >> token) {
        if (token.size() != 2 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw Failure("patch bytes are two hexadecimal digits each: \"" + token + "\"");
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return bytes;
}

// Builds the profile in the order of the lines. The last entry and that entry's last group are the
// open ones, and texts, patches and conditions go to them, so the order of the lines carries the
// structure. A repeated text1, text2 or patch replaces the earlier one.
class DescriptionReader {
public:
    kqgprofile::Profile read(std::istream& in)
    {
        std::string text;
        // Blank and comment lines count too, and a throw from apply leaves m_line on the offending
        // line, which line() then reports.
        for (m_line = 1; std::getline(in, text); ++m_line) {
            text = trim(text);
            if (!text.empty() && text[0] != '#') {
                apply(splitLine(text));
            }
        }
        return m_profile;
    }

    int line() const { return m_line; }

private:
    void apply(const Line& line)
    {
        const std::string& key = line.keyword;
        if (key == "profile-word") {
            m_profile.profileWord = parseNumber(line.value);
        } else if (key == "patch-length") {
            // setPatch checks each patch against the length known at that moment, so a later
            // change would leave earlier patches with the wrong size.
            requireNoEntry(key);
            m_profile.patchLength = parseNumber(line.value);
        } else if (key == "entry") {
            m_profile.entries.push_back({});
            m_profile.entries.back().appId = parseNumber(line.value);
        } else if (key == "text1") {
            entry(key).text1 = parseText(line.value);
        } else if (key == "text2") {
            entry(key).text2 = parseText(line.value);
        } else if (key == "patch") {
            setPatch(parseHex(line.value));
        } else if (key == "group") {
            entry(key).groups.push_back({});
        } else if (key == "image-path") {
            group(key).conditions.push_back({APM_CONDITION_IMAGE_PATH, parseText(line.value)});
        } else if (key == "file-exists") {
            group(key).conditions.push_back({APM_CONDITION_FILE_EXISTS, parseText(line.value)});
        } else {
            throw Failure("unknown keyword \"" + key + "\"");
        }
    }

    void requireNoEntry(const std::string& key)
    {
        if (!m_profile.entries.empty()) {
            throw Failure(key + " must come before the first entry");
        }
    }

    // The reference is good only until the next entry is added, since push_back may move the
    // vector's elements. Callers use it at once.
    kqgprofile::Entry& entry(const std::string& key)
    {
        if (m_profile.entries.empty()) {
            throw Failure(key + " outside an entry");
        }
        return m_profile.entries.back();
    }

    kqgprofile::Group& group(const std::string& key)
    {
        kqgprofile::Entry& current = entry(key);
        if (current.groups.empty()) {
            throw Failure(key + " outside a group");
        }
        return current.groups.back();
    }

    void setPatch(std::vector<std::uint8_t> bytes)
    {
        // Without a patch-length line the length is 0, and any patch with bytes is refused here.
        if (bytes.size() != m_profile.patchLength) {
            throw Failure("patch has " + std::to_string(bytes.size()) + " bytes, patch-length is " +
                          std::to_string(m_profile.patchLength));
        }
        entry("patch").patch = std::move(bytes);
    }

    kqgprofile::Profile m_profile;
    int m_line = 0;
};

// Trimming drops the newline that editors leave at the end. An empty file also ends in the
// failure, because inserting no characters from rdbuf sets the stream's fail bit.
std::string readKeyFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    if (!in || !(text << in.rdbuf())) {
        throw Failure("cannot read the key file " + path);
    }
    return trim(text.str());
}

// The driver's own parser must accept the plaintext, conditions repeated across entries
// included, which the driver would report.
void checkPlaintext(const Bytes& plain)
{
    // The first call, without a table, only yields the size to allocate. The second fills the
    // table, and a result that differs from the first is taken as repeated conditions.
    unsigned int size = apmiLoadData(nullptr, plain.data());
    if (size == 0) {
        throw Failure("the driver would refuse the laid-out profile");
    }
    std::vector<unsigned char> table(size);
    if (apmiLoadData(table.data(), plain.data()) != size) {
        throw Failure("two entries have the same conditions");
    }
    // Covers the same bytes as forceCrcZero, which goes by the header's length, because
    // buildPlaintext sets that length to the full size before any padding.
    if (utlGetCRC32(plain.data(), static_cast<unsigned int>(plain.size())) != 0) {
        throw Failure("the CRC-32 could not be brought to 0");
    }
}

// Deciphers a copy as the driver does and compares it with the plaintext.
void checkCipher(const Bytes& plain, const Bytes& stored, const unsigned char* key)
{
    unsigned char expKey[APM_ROUND_KEY_BYTES];
    apmiExpandKey(key, expKey);
    Bytes copy = stored;
    apmiDecipher(copy.data(), static_cast<unsigned int>(copy.size()), expKey);
    // The stored form is padded to whole blocks, so a plaintext of 100 bytes comes back as 112 and
    // only the first 100 are compared. The size test comes first to keep memcmp inside the copy.
    if (copy.size() < plain.size() || std::memcmp(copy.data(), plain.data(), plain.size()) != 0) {
        throw Failure("the enciphered file does not decipher to its plaintext");
    }
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing first brings out errors still hidden in the buffer. A failed open is caught here
    // too, as the stream then stays in its failed state.
    if (!out.flush()) {
        throw Failure("cannot write " + path);
    }
    // Sets the mode explicitly so that neither the umask nor the mode of an existing file decides
    // who can read the profile.
    chmod(path.c_str(), 0644);
}

struct Arguments {
    std::string keyFile;
    std::string description;
    std::string output;
};

// The key option may stand before, between or after the two paths, and the last one given wins.
Arguments parseArguments(int argc, char** argv)
{
    Arguments args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--key-file" && i + 1 < argc) {
            args.keyFile = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        throw Failure("usage: kqg_mkprofile [--key-file FILE] DESCRIPTION OUTPUT");
    }
    args.description = positional[0];
    args.output = positional[1];
    return args;
}

kqgprofile::Profile readDescription(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw Failure("cannot read " + path);
    }
    // Declared outside the try block so that the handler can still ask it for the line. A message
    // then reads like "apps.txt:7: unknown keyword "foo"".
    DescriptionReader reader;
    try {
        return reader.read(in);
    } catch (const Failure& failure) {
        throw Failure(path + ":" + std::to_string(reader.line()) + ": " + failure.what());
    }
}

void run(const Arguments& args)
{
    unsigned char key[APM_KEY_BYTES];
    std::string hex = args.keyFile.empty() ? kApmDefaultProfileKey : readKeyFile(args.keyFile);
    if (!apmiParseKey(hex.c_str(), key)) {
        throw Failure("the key must be 64 hexadecimal digits");
    }
    Bytes plain = kqgprofile::buildPlaintext(readDescription(args.description));
    // Must come before the copy and the enciphering, as it changes the header's free word.
    kqgprofile::forceCrcZero(plain);
    checkPlaintext(plain);
    // The unpadded plaintext is kept for checkCipher, while padding and enciphering work in place
    // on the copy.
    Bytes stored = plain;
    kqgprofile::padToBlocks(stored);
    kqgprofile::encipher(stored, key);
    checkCipher(plain, stored, key);
    // Comes last so that a failed check leaves an existing output file untouched.
    writeFile(args.output, stored);
}

}  // namespace

int main(int argc, char** argv)
{
    // Parsing the arguments inside the try block makes a usage error end like the others, with a
    // message and status 1.
    try {
        run(parseArguments(argc, argv));
    } catch (const Failure& failure) {
        std::cerr << "kqg_mkprofile: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
