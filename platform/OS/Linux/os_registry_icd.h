// Registry emulation: the driver's options live in a plain text file, opened,
// searched from its start and closed again for every query. The text store refuses
// every write.
#pragma once

#include <stdio.h>

#include "platform/export.h"

#define OS_REGISTRY_FILE "/etc/X11/reg_option.conf"

// Value types reported by the query and named by write requests.
#define OS_REG_SZ 1
#define OS_REG_BINARY 3
#define OS_REG_DWORD 4

// Results of the emulated registry calls.
#define OS_REG_SUCCESS 0
#define OS_REG_BADDB 1009
#define OS_REG_BADKEY 1011
#define OS_REG_CANTREAD 1012
#define OS_REG_CANTWRITE 1013

// Buffer sizes a caller of osRegistryQuery provides: a text option ("KQGSZ...") or a number.
#define OS_REG_TEXT_SIZE 4096
#define OS_REG_NUMBER_SIZE 4

typedef struct OS_REGISTRY_REQUEST {
    unsigned int flags;  // bit 0: write the value to the store
    const char* name;
    void* reserved;
    void* data;
    unsigned int size;
} OS_REGISTRY_REQUEST;

extern "C" {

// The service handle is ignored. 0 when the value was found and stored; 1 otherwise,
// the caller's buffer then untouched.
KQG_EXPORT int osRegistryQuery(void* service, unsigned int flags, const char* name, void* data);
KQG_EXPORT int osRegistryQueryEx(void* service, unsigned int flags, const char* name, void* data);
KQG_EXPORT int osRegistrySet(void* service, OS_REGISTRY_REQUEST* request);
KQG_EXPORT int osRegSet(void* service, unsigned int flags, const char* name, unsigned int size,
                        void* data);
KQG_EXPORT int osRegQueryAndSet(void* service, unsigned int flags, int writeBack, const char* name,
                                void* data);

// The steps behind them.
KQG_EXPORT int osiFindDevnodeKey(char* path, void* ignored);
KQG_EXPORT int osiReadRegistry(const char* name, void* data);
KQG_EXPORT void osiWriteRegistry(const char* name, const void* data, unsigned int size);
KQG_EXPORT int osiGetOSVer(void);

}  // extern "C"

// The registry interface, emulated over the option file.
KQG_EXPORT int RegOpenKey(void* ignored, const char* path, FILE** pFile);
KQG_EXPORT int RegOpenKeyEx(void* ignored, const wchar_t* path, FILE** pFile);
// *pSize holds the capacity of `data` on entry and the size of the value on return.
KQG_EXPORT int RegQueryValueEx(FILE* file, const char* name, void* ignored, unsigned int* pType,
                               void* data, unsigned int* pSize);
KQG_EXPORT int RegSetValueEx(FILE* file, const char* name, void* ignored, unsigned int type,
                             const void* data, unsigned int size);
KQG_EXPORT int RegCloseKey(FILE* file);
