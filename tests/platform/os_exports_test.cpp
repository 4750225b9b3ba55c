/*
 * Checks the dynamic symbol table of the two driver libraries against two fixed lists of names.
 * The parameterised test runs once per library path, has nm print the defined dynamic symbols,
 * collects the names in a set and looks up both lists in it. A name in the first list must be
 * present and a name in the second absent, so a change of visibility in either direction shows up.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>

namespace {

// Everything the operating-system layer, the lists and the instance cache give the
// rest of the driver, exported by both libraries under its plain name.
const char* const kExported[] = {
    // memory, synchronisation, time, libraries, debugging
    "osAllocMem", "osFreeMem", "osAllocUserMem", "osFreeUserMem", "osGlobalAlloc", "osGlobalFree",
    "osMemReallocSmart", "osHeapMemInit", "osHeapMemFini", "osDetectMemLeak", "osInitCriticalSection",
    "osDeleteCriticalSection", "osEnterCriticalSection", "osLeaveCriticalSection", "osAcquireMutex",
    "osReleaseMutex", "osUSleep", "osQueryPerformanceCounter", "osQueryPerformanceFrequency",
    "osGetSystemTimes", "osLoadDLL", "osGetProcAddress", "osDebugBreak", "osDebugPrintV", "osAssert",
    "bPrintToFile", "osm_filter", "bFirstLog", "hMemHeap",
    // debug print and formatter
    "OS_PRINT", "int_sprintf", "int_vsprintf", "int_itoa", "int_ftoa", "int_utox", "_ToFloatString",
    // files
    "utf8_to_wchar", "wchar_to_utf8", "osOpenFile", "osReadFile", "osWriteFile", "osCloseFile",
    "osGetFileSize", "osDeleteFile", "osDumpDataFile", "osReadConfigFile", "osLoadVideoGPShaderFile",
    "osReadVideoGPShaderFile", "osReadConfigFileCModel", "osWriteConfigFile", "osInitFileIo",
    "osGetConfigFilePath", "osCheckFileExistence", "osInitPatch",
    // registry emulation
    "osRegistryQuery", "osRegistryQueryEx", "osRegistrySet", "osRegSet", "osRegQueryAndSet",
    // lists
    "utlArrayListCreate", "utlArrayListDestroy", "utlArrayListNew", "utlArrayListAdd", "utlArrayListInsert",
    "utlArrayListDelete", "utlArrayListDeleteAll", "utlArrayListReserve", "utlArrayListGetAt",
    "utlArrayListGetHead", "utlArrayListGetCount", "utlArrayListGetNext", "utlArrayListLookFor",
    "utlLinkListInsert", "utlLinkListInsertAfter", "utlLinkListDelete",
    // CRC-32 and instance cache
    "utlGetCRC32", "CRC32Table", "utlIsPow2", "utlNearestLog2", "utlCreateInstanceCache",
    "utlDestroyInstanceCache", "utlLookupInstance", "utlReleaseInstance", "utlDeleteInstance",
    "utlDeleteAllInstance", "utlGetInstance", "utlGetInstanceCnt", "utlGetInstanceUniqueId",
    "utlSetValidKeySize",
};

// Internal steps that stay inside the libraries.
const char* const kHidden[] = {
    "osiAllocMem", "osiAllocUserMem", "osiFreeMem", "osiFreeUserMem", "osiMapOpenAccess", "osiMapCreateMode",
    "osiMapFileMapAccess", "osiMapViewAccess", "osiGetFileSizeEx", "get_file_size", "osiFindDevnodeKey",
    "RegOpenKey", "RegOpenKeyEx", "RegQueryValueEx", "RegSetValueEx", "RegCloseKey", "osiReadRegistry",
    "osiWriteRegistry", "osiGetOSVer", "utliArrayListSetSize", "utliGrowUpInstanceCache",
};

// Runs nm through a shell and keeps the last word of its output lines. The symbol's type letter is
// dropped, so functions and data such as hMemHeap are treated alike. Failures are recorded without
// ending the test, and the caller then works with whatever was gathered.
std::set<std::string> dynamicSymbols(const char* library) {
    std::set<std::string> names;
    // LD_PRELOAD is removed for the child, so that a library preloaded into the test is not loaded
    // into nm as well. The single quotes keep a path with spaces in one piece.
    std::string command = std::string("env -u LD_PRELOAD nm -D --defined-only '") + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << command;
        return names;
    }
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        size_t end = text.find_last_not_of("\r\n");
        // For "0000000000001a30 T osAllocMem" the last space is at 18 and the name ends at 28, so
        // substr takes 10 characters from 19.
        size_t start = text.find_last_of(' ', end);
        if (end != std::string::npos && start != std::string::npos) {
            names.insert(text.substr(start + 1, end - start));
        }
    }
    // The exit status matters because a failed nm leaves the set empty, and an empty set would
    // satisfy the check for hidden names.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

class OsLayerExportsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OsLayerExportsTest, ExportsThePlainNamesAndHidesTheInternalSteps) {
    std::set<std::string> symbols = dynamicSymbols(GetParam());
    // EXPECT rather than ASSERT, so that one run reports the whole list of missing names.
    for (const char* name : kExported) {
        EXPECT_TRUE(symbols.count(name)) << name << " is not exported";
    }
    for (const char* name : kHidden) {
        EXPECT_FALSE(symbols.count(name)) << name << " is exported";
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, OsLayerExportsTest, ::testing::Values(KQG_VA_DRIVER, KQG_VDPAU_DRIVER));

}  // namespace
