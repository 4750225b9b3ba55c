/*
 * Looks up driver options by scanning a text file of white-space-separated name,type,value tokens.
 * A query runs from osRegistryQuery to osiReadRegistry, which picks the buffer size from the name,
 * opens the file, lets RegQueryValueEx find and convert the entry, and closes the file again. No
 * values are kept between queries, so an edited file takes effect at the next one. Writes take a
 * similar path but end in RegSetValueEx, which refuses them.
 */
#include "platform/OS/Linux/os_registry_icd.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kTokenSize = 256;  // 255 characters and the terminator
constexpr size_t kTypeSize = 32;
constexpr size_t kValueSize = 128;
constexpr size_t kKeyPathSize = 64;

enum class Token { kRead, kTooLong, kEnd };

// Reads the next white-space-separated token. A token too long for the buffer is
// consumed whole and reported as such, so that no part of it is taken for an entry.
Token nextToken(FILE* file, char* token) {
    int c;
    do {
        c = getc(file);
    } while (c != EOF && isspace(c));
    if (c == EOF) {
        return Token::kEnd;
    }
    size_t length = 0;
    bool tooLong = false;
    while (c != EOF && !isspace(c)) {
        // One place is kept for the terminator, so 255 characters fit; from the 256th on,
        // characters are read but dropped until white space or the end of the file.
        if (length + 1 < kTokenSize) {
            token[length++] = static_cast<char>(c);
        } else {
            tooLong = true;
        }
        c = getc(file);
    }
    token[length] = '\0';
    return tooLong ? Token::kTooLong : Token::kRead;
}

struct Entry {
    char type[kTypeSize];
    char value[kValueSize];
};

// Splits "name,type,value" (blanks and tabs skipped); false when the entry is malformed.
bool splitEntry(const char* token, Entry* entry) {
    size_t typeLength = 0;
    size_t valueLength = 0;
    // The comma count tells the field: 0 is the name, skipped because the caller has already
    // matched it, 1 the type and 2 the value. "Depth,REG_DWORD,12" gives the type REG_DWORD and
    // the value 12; a third comma makes the entry malformed.
    int commas = 0;
    for (const char* p = token; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            continue;
        }
        if (*p == ',') {
            if (++commas > 2) {
                return false;
            }
            continue;
        }
        if (commas == 1) {
            if (typeLength + 1 >= kTypeSize) {
                return false;
            }
            entry->type[typeLength++] = *p;
        } else if (commas == 2) {
            if (valueLength + 1 >= kValueSize) {
                return false;
            }
            entry->value[valueLength++] = *p;
        }
    }
    // Missing fields become empty texts, so a token without commas passes here and is refused by
    // storeEntry for its empty type.
    entry->type[typeLength] = '\0';
    entry->value[valueLength] = '\0';
    return true;
}

int storeEntry(const Entry& entry, unsigned int* pType, void* data, unsigned int* pSize) {
    if (strcmp(entry.type, "REG_DWORD") == 0) {
        if (*pSize < sizeof(unsigned int)) {
            return OS_REG_BADDB;
        }
        // Conversion stops at the first character that is not a decimal digit: "12" gives 12,
        // "0x10" gives 0, and "-1" is stored as 0xFFFFFFFF.
        unsigned int number = static_cast<unsigned int>(strtol(entry.value, nullptr, 10));
        memcpy(data, &number, sizeof number);
        *pType = OS_REG_DWORD;
        *pSize = sizeof number;
        return OS_REG_SUCCESS;
    }
    if (strcmp(entry.type, "REG_SZ") == 0) {
        // The terminator counts as part of the size, so "abc" needs 4 bytes.
        unsigned int size = static_cast<unsigned int>(strlen(entry.value)) + 1;
        // A text that does not fit the caller's buffer (a number option's) is refused.
        if (*pSize < size) {
            return OS_REG_BADDB;
        }
        memcpy(data, entry.value, size);
        *pType = OS_REG_SZ;
        *pSize = size;
        return OS_REG_SUCCESS;
    }
    return OS_REG_BADDB;
}

}  // namespace

// The buffer must hold the path with its terminator, 25 bytes for the present one; the callers
// here provide kKeyPathSize, which has to grow with a longer path.
int osiFindDevnodeKey(char* path, void*) {
    strcpy(path, OS_REGISTRY_FILE);
    return 1;
}

int RegOpenKey(void*, const char* path, FILE** pFile) {
    *pFile = fopen(path, "re");
    return *pFile ? OS_REG_SUCCESS : OS_REG_BADKEY;
}

int RegOpenKeyEx(void*, const wchar_t*, FILE**) { return OS_REG_BADKEY; }

int RegQueryValueEx(FILE* file, const char* name, void*, unsigned int* pType, void* data, unsigned int* pSize) {
    if (!file) {
        return OS_REG_CANTREAD;
    }
    // Starting over lets one open file serve several queries in any order of names.
    rewind(file);
    char token[kTokenSize];
    for (;;) {
        Token read = nextToken(file, token);
        if (read == Token::kEnd) {
            return OS_REG_CANTREAD;
        }
        // A '#' disables only the token that holds it, not the rest of its line. The first
        // remaining token that contains the name decides the query, even if it turns out
        // malformed.
        if (read == Token::kTooLong || strchr(token, '#') || !strstr(token, name)) {
            continue;
        }
        Entry entry;
        if (!splitEntry(token, &entry)) {
            return OS_REG_BADDB;
        }
        return storeEntry(entry, pType, data, pSize);
    }
}

int RegSetValueEx(FILE*, const char*, void*, unsigned int, const void*, unsigned int) { return OS_REG_CANTWRITE; }

int RegCloseKey(FILE* file) {
    if (file) {
        fclose(file);
    }
    return 0;
}

int osiReadRegistry(const char* name, void* data) {
    // The name alone fixes how large the caller's buffer must be: 4096 bytes when it begins with
    // KQGSZ, otherwise 4. No size is passed in, so both sides have to keep to this rule.
    unsigned int size = strncmp(name, "KQGSZ", 5) == 0 ? OS_REG_TEXT_SIZE : OS_REG_NUMBER_SIZE;
    char path[kKeyPathSize];
    osiFindDevnodeKey(path, nullptr);
    FILE* file = nullptr;
    if (RegOpenKey(nullptr, path, &file) != OS_REG_SUCCESS) {
        return 0;
    }
    unsigned int type = 0;
    int result = RegQueryValueEx(file, name, nullptr, &type, data, &size);
    RegCloseKey(file);
    return result == OS_REG_SUCCESS && size != 0 ? 1 : 0;
}

void osiWriteRegistry(const char* name, const void* data, unsigned int size) {
    char path[kKeyPathSize];
    osiFindDevnodeKey(path, nullptr);
    FILE* file = nullptr;
    if (RegOpenKey(nullptr, path, &file) != OS_REG_SUCCESS) {
        return;
    }
    RegSetValueEx(file, name, nullptr, OS_REG_BINARY, data, size);
    RegCloseKey(file);
}

int osiGetOSVer(void) { return 0; }

int osRegistryQuery(void*, unsigned int, const char* name, void* data) {
    if (!name || !data) {
        return 1;
    }
    return osiReadRegistry(name, data) ? 0 : 1;
}

int osRegistryQueryEx(void*, unsigned int, const char*, void*) { return 1; }

// A request without data or with size 0 is rejected with 1 before its flags are looked at; with
// bit 0 clear, a well-formed request returns 0 without opening the file.
int osRegistrySet(void*, OS_REGISTRY_REQUEST* request) {
    if (!request || !request->data || request->size == 0) {
        return 1;
    }
    if (request->flags & 1) {
        osiWriteRegistry(request->name, request->data, request->size);
    }
    return 0;
}

int osRegSet(void* service, unsigned int flags, const char* name, unsigned int size, void* data) {
    OS_REGISTRY_REQUEST request = {flags, name, nullptr, data, size};
    return osRegistrySet(service, &request);
}

int osRegQueryAndSet(void* service, unsigned int flags, int writeBack, const char* name, void* data) {
    // A value that was found ends the call with 0, whatever writeBack says.
    int result = osRegistryQuery(service, flags, name, data);
    if (result == 0 || !writeBack) {
        return result;
    }
    // The write-back carries no size: nothing is written and the request reports 1.
    OS_REGISTRY_REQUEST request = {flags, name, nullptr, data, 0};
    return osRegistrySet(service, &request);
}
