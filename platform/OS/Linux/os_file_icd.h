// File services of the operating-system layer: UTF-8 and wide-character conversion,
// the file object, one-call dump files, whole-file readers along the configuration
// search list, and the running executable's path for the application profiles.
#pragma once

#include <wchar.h>

#include "platform/export.h"

// Access types of osOpenFile.
#define OS_FILE_READ 1          // read only; the whole file is mapped
#define OS_FILE_WRITE 2         // write only, created when missing
#define OS_FILE_READWRITE 3     // read and write, created when missing
#define OS_FILE_APPEND 4        // write only at the end, created when missing
#define OS_FILE_WRITE_AT 5      // write only at given offsets, created when missing

// Status words of the readers.
#define OS_STATUS_NOT_SUPPORTED 0x80000001
#define OS_STATUS_FAIL 0x80000008

// Configuration search list, searched from the first directory.
#define OS_CONFIG_SEARCH_PATH "/usr/lib64/dri:/usr/lib/dri"

typedef struct OS_FILE {
    long long descriptor;
    void* view;               // mapped view of the file, null when not mapped
    unsigned int viewLength;  // 0 when not mapped
    unsigned int accessType;
} OS_FILE;

// Profile header of the application profiles. osInitPatch fills the executable's
// directory and file name as wide texts behind the caller's part of the block.
typedef struct APM_PATCH_HEADER {
    unsigned int totalSize;
    unsigned int profileWord;
    unsigned int patchLength;
    wchar_t* fileName;
    wchar_t* directory;     // ends with "/", empty when the path has none
    unsigned int appId;     // identifier of the matched entry, 0 when none matched
    unsigned char patch[];  // patchLength bytes
} APM_PATCH_HEADER;

// Neither writes a terminator; the results count wide characters and bytes written.
KQG_EXPORT int utf8_to_wchar(wchar_t* dest, const char* src, int length);
KQG_EXPORT int wchar_to_utf8(char* dest, const wchar_t* src, int count);

extern "C" {

KQG_EXPORT OS_FILE* osOpenFile(const char* path, unsigned int accessType, unsigned int mapLength);
KQG_EXPORT unsigned int osReadFile(OS_FILE* file, unsigned int offset, unsigned int size, void* dest);
KQG_EXPORT int osWriteFile(OS_FILE* file, unsigned int offset, unsigned int size, const void* src);
KQG_EXPORT int osCloseFile(OS_FILE* file);
KQG_EXPORT unsigned int osGetFileSize(OS_FILE* file);
KQG_EXPORT int osDeleteFile(const char* path);

// Writes `length` bytes (0: the data is a text) at offset 0, or at the end of an
// existing file with `append`; 1 on success, 0 on failure.
KQG_EXPORT int osDumpDataFile(const char* path, const void* data, unsigned int length, int append);

// Whole-file readers along the search list: the buffer belongs to the caller and is
// freed with osFreeMem. 0, or OS_STATUS_FAIL with a null buffer and size 0.
KQG_EXPORT int osReadConfigFile(const wchar_t* fileName, void** ppBuffer, unsigned int* pSize);
KQG_EXPORT int osLoadVideoGPShaderFile(void** ppBuffer, unsigned int* pSize);
KQG_EXPORT int osReadVideoGPShaderFile(void* dest, unsigned int offset, unsigned int size);
KQG_EXPORT int osReadConfigFileCModel(const wchar_t* fileName, void** ppBuffer, unsigned int* pSize);
KQG_EXPORT int osWriteConfigFile(const wchar_t* fileName, const void* buffer, unsigned int size);
KQG_EXPORT int osInitFileIo(void* ignored);

KQG_EXPORT int osGetConfigFilePath(char* path, unsigned int capacity, const char* searchList,
                                   const wchar_t* fileName);
KQG_EXPORT int osCheckFileExistence(const wchar_t* path, int* pExists);

// With a null header only grows *pSize by the room of the executable's texts.
KQG_EXPORT int osInitPatch(APM_PATCH_HEADER* header, unsigned int ignored, unsigned int* pSize);

// Internal steps of the file object.
int osiMapOpenAccess(unsigned int accessType, int mapped);
int osiMapCreateMode(unsigned int accessType);
int osiMapFileMapAccess(unsigned int accessType);
int osiMapViewAccess(unsigned int accessType);
unsigned int osiGetFileSizeEx(const char* path);

}  // extern "C"

unsigned int get_file_size(int fd);
