#include "platform/OS/Linux/os_file_icd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"

namespace {

// Files the driver writes have fixed, predictable names (the log in the working
// directory, dumps under "/tmp/"): a planted link must not redirect the write, and
// nobody else may write into what the driver created.
constexpr int kWriteFlags = O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kCreateMode = 0744;

constexpr wchar_t kVideoShaderFile[] = L"KQvGPsh.hgp";
constexpr size_t kSearchPathCapacity = 256;
constexpr size_t kSearchNameSize = 128;
constexpr size_t kExistencePathSize = 512;
constexpr size_t kExecutablePathSize = 511;
constexpr int kCommandLineSize = 511;  // fgets keeps one byte for the terminator

bool isWritableType(unsigned int accessType) { return accessType >= OS_FILE_WRITE && accessType <= OS_FILE_WRITE_AT; }

// The bytes of one wide character, as the driver encodes them (up to six).
int encodeWide(wchar_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    unsigned int u = static_cast<unsigned int>(c);
    int extra;
    if (u <= 0x7FF) {
        extra = 1;
        out[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
    } else if (u <= 0xFFFF) {
        extra = 2;
        out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
    } else if (u <= 0x1FFFFF) {
        extra = 3;
        out[0] = static_cast<unsigned char>(0xF0 | (u >> 18));
    } else if (u <= 0x3FFFFF) {
        extra = 4;
        out[0] = 0xF8;
    } else {
        extra = 5;
        out[0] = static_cast<unsigned char>(0xFC | ((u >> 30) & 1));
    }
    for (int k = extra - 1, i = 1; k >= 0; --k, ++i) {
        out[i] = static_cast<unsigned char>(0x80 | ((u >> (6 * k)) & 0x3F));
    }
    return extra + 1;
}

// Length of the sequence that a lead byte starts (1 for a single byte), its value
// bits, or 0 for a stray continuation byte.
int sequenceLength(unsigned char lead, unsigned int* bits) {
    if (lead == 0xFC || lead == 0xFD) {
        *bits = lead & 1;
        return 6;
    }
    if (lead >= 0xF8 && lead <= 0xFB) {
        *bits = lead & 3;
        return 5;
    }
    if (lead >= 0xF0 && lead <= 0xF7) {
        *bits = lead & 7;
        return 4;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        *bits = lead & 15;
        return 3;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
        *bits = lead & 31;
        return 2;
    }
    if (lead >= 0x80 && lead <= 0xBF) {
        return 0;
    }
    // 0x00 to 0x7F and 0xFE, 0xFF stand for their signed value.
    *bits = static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(lead)));
    return 1;
}

bool writeAll(int fd, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, p, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        p += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool pwriteAll(int fd, const void* data, size_t size, off_t offset) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = pwrite(fd, p, size, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        p += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

void freeFile(OS_FILE* file) {
    if (file->view) {
        munmap(file->view, file->viewLength);
    }
    if (file->descriptor >= 0) {
        close(static_cast<int>(file->descriptor));
    }
    osFreeMem(file);
}

// Maps up to mapLength bytes of the open file. The view never reaches past the end of
// the file, where touching a mapped page would kill the process.
bool mapFile(OS_FILE* file, unsigned int mapLength) {
    struct stat st;
    if (fstat(static_cast<int>(file->descriptor), &st) != 0) {
        return false;
    }
    unsigned long long length = mapLength;
    if (static_cast<unsigned long long>(st.st_size) < length) {
        length = static_cast<unsigned long long>(st.st_size);
    }
    if (length == 0) {
        return false;
    }
    void* view = mmap(nullptr, length, osiMapFileMapAccess(file->accessType), MAP_SHARED,
                      static_cast<int>(file->descriptor), 0);
    if (view == MAP_FAILED) {
        return false;
    }
    file->view = view;
    file->viewLength = static_cast<unsigned int>(length);
    return true;
}

bool readExactly(int fd, void* dest, unsigned int size) {
    ssize_t got = read(fd, dest, size);
    if (got <= 0 || static_cast<size_t>(got) < size) {
        fputs("read error!\n", stderr);
        return false;
    }
    return true;
}

// Reads the whole file found along the search list into new memory.
int readWholeFile(const wchar_t* fileName, const char* seekMessage, void** ppBuffer, unsigned int* pSize) {
    *ppBuffer = nullptr;
    *pSize = 0;
    char path[kSearchPathCapacity];
    if (osGetConfigFilePath(path, sizeof path, OS_CONFIG_SEARCH_PATH, fileName) != 0) {
        return OS_STATUS_FAIL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return OS_STATUS_FAIL;
    }
    unsigned int size = get_file_size(fd);
    void* buffer = nullptr;
    bool ok = size != 0xFFFFFFFF && osAllocMem(size, OS_TAG_DKQ6, &buffer) == OS_MEM_OK;
    if (ok && lseek(fd, 0, SEEK_SET) < 0) {
        fputs(seekMessage, stderr);
        ok = false;
    }
    ok = ok && readExactly(fd, buffer, size);
    close(fd);
    if (!ok) {
        osFreeMem(buffer);
        return OS_STATUS_FAIL;
    }
    *ppBuffer = buffer;
    *pSize = size;
    return 0;
}

// The running executable's path: the link "/proc/<pid>/exe", else the first argument
// of "/proc/<pid>/cmdline". Its length, or -1 when neither can be read.
int executablePath(char* path) {
    char name[32];
    snprintf(name, sizeof name, "/proc/%d/exe", static_cast<int>(getpid()));
    ssize_t length = readlink(name, path, kExecutablePathSize);
    if (length >= 0) {
        path[length] = '\0';
        return static_cast<int>(length);
    }
    snprintf(name, sizeof name, "/proc/%d/cmdline", static_cast<int>(getpid()));
    FILE* cmdline = fopen(name, "re");
    if (!cmdline) {
        return -1;
    }
    if (!fgets(path, kCommandLineSize, cmdline)) {
        path[0] = '\0';
    }
    fclose(cmdline);
    return static_cast<int>(strlen(path));
}

}  // namespace

int utf8_to_wchar(wchar_t* dest, const char* src, int length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
    int count = 0;
    int pos = 0;
    while (pos < length) {
        unsigned int value = 0;
        int n = sequenceLength(bytes[pos], &value);
        if (n == 0) {
            return 0;
        }
        // A sequence cut off by the end of the input ends the conversion.
        if (n > length - pos) {
            break;
        }
        for (int i = 1; i < n; ++i) {
            value = (value << 6) | (bytes[pos + i] & 0x3F);
        }
        dest[count++] = static_cast<wchar_t>(value);
        pos += n;
    }
    return count;
}

int wchar_to_utf8(char* dest, const wchar_t* src, int count) {
    int written = 0;
    for (int i = 0; i < count; ++i) {
        written += encodeWide(src[i], reinterpret_cast<unsigned char*>(dest) + written);
    }
    return written;
}

int osiMapOpenAccess(unsigned int accessType, int mapped) {
    switch (accessType) {
    case OS_FILE_READ:
        return O_RDONLY;
    case OS_FILE_READWRITE:
        return O_RDWR;
    case OS_FILE_WRITE:
    case OS_FILE_APPEND:
    case OS_FILE_WRITE_AT:
        // A shared writable view needs a descriptor open for reading too.
        return mapped ? O_RDWR : O_WRONLY;
    default:
        return -1;
    }
}

int osiMapCreateMode(unsigned int accessType) { return isWritableType(accessType) ? O_CREAT : 0; }

int osiMapFileMapAccess(unsigned int accessType) {
    if (accessType == OS_FILE_READ) {
        return PROT_READ;
    }
    return isWritableType(accessType) ? PROT_READ | PROT_WRITE : PROT_NONE;
}

int osiMapViewAccess(unsigned int) { return -1; }

// Queried without opening: a file the process may only read has a size too, and
// opening a planted FIFO for its size would block.
unsigned int osiGetFileSizeEx(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<unsigned int>(st.st_size) : 0;
}

unsigned int get_file_size(int fd) {
    osAssert(fd > 0, "fd > 0", __FILE__, __LINE__);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return 0xFFFFFFFF;
    }
    return static_cast<unsigned int>(st.st_size);
}

OS_FILE* osOpenFile(const char* path, unsigned int accessType, unsigned int mapLength) {
    if (!path || osiMapOpenAccess(accessType, 0) < 0) {
        return nullptr;
    }
    if (accessType == OS_FILE_READ && mapLength == 0) {
        mapLength = osiGetFileSizeEx(path);
        if (mapLength == 0) {
            return nullptr;
        }
    }
    OS_FILE* file = nullptr;
    if (osAllocMem(sizeof(OS_FILE), OS_TAG_DKQ6, reinterpret_cast<void**>(&file)) != OS_MEM_OK) {
        return nullptr;
    }
    file->accessType = accessType;
    int flags = osiMapOpenAccess(accessType, mapLength != 0) | osiMapCreateMode(accessType) | O_CLOEXEC;
    if (isWritableType(accessType)) {
        flags |= kWriteFlags;
    }
    file->descriptor = open(path, flags, kCreateMode);
    if (file->descriptor < 0) {
        osFreeMem(file);
        return nullptr;
    }
    bool ready = true;
    if (mapLength != 0) {
        ready = mapFile(file, mapLength);
    } else if (accessType == OS_FILE_APPEND) {
        ready = lseek(static_cast<int>(file->descriptor), 0, SEEK_END) >= 0;
    }
    if (!ready) {
        freeFile(file);
        return nullptr;
    }
    return file;
}

unsigned int osReadFile(OS_FILE* file, unsigned int offset, unsigned int size, void* dest) {
    if (file->view) {
        if (offset > file->viewLength) {
            return 0;
        }
        unsigned int available = file->viewLength - offset;
        unsigned int count = size < available ? size : available;
        memcpy(dest, static_cast<unsigned char*>(file->view) + offset, count);
        return count;
    }
    int fd = static_cast<int>(file->descriptor);
    if (offset > get_file_size(fd) || lseek(fd, offset, SEEK_SET) < 0) {
        return 0;
    }
    // A failed read has read nothing.
    ssize_t got = read(fd, dest, size);
    return got > 0 ? static_cast<unsigned int>(got) : 0;
}

int osWriteFile(OS_FILE* file, unsigned int offset, unsigned int size, const void* src) {
    if (size == 0) {
        size = static_cast<unsigned int>(strlen(static_cast<const char*>(src)));
    }
    if (file->view) {
        // A read-only view cannot take the data.
        if ((osiMapFileMapAccess(file->accessType) & PROT_WRITE) == 0 ||
            static_cast<unsigned long long>(offset) + size > file->viewLength) {
            return 0;
        }
        memcpy(static_cast<unsigned char*>(file->view) + offset, src, size);
        return 1;
    }
    int fd = static_cast<int>(file->descriptor);
    if (file->accessType != OS_FILE_APPEND && lseek(fd, offset, SEEK_SET) < 0) {
        return 0;
    }
    return writeAll(fd, src, size) ? 1 : 0;
}

int osCloseFile(OS_FILE* file) {
    if (!file) {
        return 0;
    }
    freeFile(file);
    return 1;
}

unsigned int osGetFileSize(OS_FILE* file) { return get_file_size(static_cast<int>(file->descriptor)); }

int osDeleteFile(const char* path) { return remove(path); }

int osDumpDataFile(const char* path, const void* data, unsigned int length, int append) {
    size_t size = length != 0 ? length : strlen(static_cast<const char*>(data));
    int fd = append ? open(path, O_WRONLY | O_APPEND | kWriteFlags)
                    : open(path, O_WRONLY | O_CREAT | kWriteFlags, kCreateMode);
    if (fd < 0) {
        return 0;
    }
    // Written in place, never through a mapping: a file shrunk meanwhile by someone
    // else must not kill the process. An existing longer file keeps its tail.
    bool ok = size != 0 && (append ? writeAll(fd, data, size) : pwriteAll(fd, data, size, 0));
    close(fd);
    return ok ? 1 : 0;
}

int osReadConfigFile(const wchar_t* fileName, void** ppBuffer, unsigned int* pSize) {
    return readWholeFile(fileName, "reset begin failed!\n", ppBuffer, pSize);
}

int osLoadVideoGPShaderFile(void** ppBuffer, unsigned int* pSize) {
    return readWholeFile(kVideoShaderFile, "lseek begin failed!\n", ppBuffer, pSize);
}

int osReadVideoGPShaderFile(void* dest, unsigned int offset, unsigned int size) {
    char path[kSearchPathCapacity];
    if (osGetConfigFilePath(path, sizeof path, OS_CONFIG_SEARCH_PATH, kVideoShaderFile) != 0) {
        return OS_STATUS_FAIL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return OS_STATUS_FAIL;
    }
    bool ok = get_file_size(fd) >= offset;
    if (ok && lseek(fd, offset, SEEK_SET) < 0) {
        fputs("lseek error!\n", stderr);
        ok = false;
    }
    ok = ok && readExactly(fd, dest, size);
    close(fd);
    return ok ? 0 : OS_STATUS_FAIL;
}

int osReadConfigFileCModel(const wchar_t*, void** ppBuffer, unsigned int* pSize) {
    *ppBuffer = nullptr;
    *pSize = 0;
    return OS_STATUS_NOT_SUPPORTED;
}

int osWriteConfigFile(const wchar_t*, const void*, unsigned int) { return OS_STATUS_NOT_SUPPORTED; }

int osInitFileIo(void*) { return 1; }

int osGetConfigFilePath(char* path, unsigned int capacity, const char* searchList, const wchar_t* fileName) {
    char name[kSearchNameSize];
    size_t nameLength = wcstombs(name, fileName, sizeof name);
    // A name that does not convert, or does not fit with its terminator, is not searched.
    if (nameLength == static_cast<size_t>(-1) || nameLength >= sizeof name) {
        return -1;
    }
    const char* element = searchList;
    for (;;) {
        const char* end = strchr(element, ':');
        int elementLength = static_cast<int>(end ? end - element : strlen(element));
        int formed = snprintf(path, capacity, "%.*s/%s", elementLength, element, name);
        // A path cut to the capacity would name another file: it is not tested.
        if (formed >= 0 && static_cast<unsigned int>(formed) < capacity && access(path, R_OK) == 0) {
            return 0;
        }
        if (!end) {
            return -1;
        }
        element = end + 1;
    }
}

int osCheckFileExistence(const wchar_t* path, int* pExists) {
    char utf8[kExistencePathSize] = {};
    size_t used = 0;
    for (const wchar_t* c = path; *c; ++c) {
        unsigned char bytes[6];
        int n = encodeWide(*c, bytes);
        // A path that does not fit cannot be tested: it is reported missing.
        if (used + static_cast<size_t>(n) >= sizeof utf8) {
            *pExists = 0;
            return 0;
        }
        memcpy(utf8 + used, bytes, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
    *pExists = access(utf8, F_OK) == 0 ? 1 : 0;
    return 0;
}

int osInitPatch(APM_PATCH_HEADER* header, unsigned int, unsigned int* pSize) {
    char path[kExecutablePathSize + 1];
    int length = executablePath(path);
    if (length < 0) {
        return OS_STATUS_FAIL;
    }
    wchar_t wide[kExecutablePathSize + 1];
    int count = utf8_to_wchar(wide, path, length);
    // The wide texts start on a wide character's boundary, whatever the patch length.
    unsigned int textOffset = (*pSize + alignof(wchar_t) - 1) & ~static_cast<unsigned int>(alignof(wchar_t) - 1);
    unsigned int size = textOffset + 4 * static_cast<unsigned int>(count) + 8;
    *pSize = size;
    if (!header) {
        return 0;
    }
    memset(header, 0, size);
    int slash = count - 1;
    while (slash >= 0 && wide[slash] != L'/') {
        --slash;
    }
    int directoryLength = slash + 1;
    wchar_t* directory = reinterpret_cast<wchar_t*>(reinterpret_cast<unsigned char*>(header) + textOffset);
    wmemcpy(directory, wide, static_cast<size_t>(directoryLength));
    wchar_t* fileName = directory + directoryLength + 1;
    wmemcpy(fileName, wide + directoryLength, static_cast<size_t>(count - directoryLength));
    header->directory = directory;
    header->fileName = fileName;
    return 0;
}
