// A debugging aid: the text of every HIR instruction with its number, formatted and then
// dropped (a debugger shows it). Nothing in the compiler calls it.
#include <cstdio>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kLargeDataWords = 64;
constexpr uint32_t kLargeTextBytes = 196608;
constexpr int kNumberWidth = 6;

// "12.   " followed by the instruction's text, cut to the buffer.
void formatLine(const INSTR_DESCRIPTOR* p, char* pText, uint32_t size, uint32_t version) {
    const int n = std::snprintf(pText, size, "%d.", static_cast<int>(p->poolIndex));
    int used = n < 0 ? 0 : n;
    while (used < kNumberWidth && static_cast<uint32_t>(used) + 1 < size) {
        pText[used++] = ' ';
    }
    pText[used] = '\0';
    if (static_cast<uint32_t>(used) + 5 <= size) {
        scmPrintHIRinst_exc(p, pText + used, size - static_cast<uint32_t>(used), version);
    }
}

}  // namespace

void DumpHIR(SCM_SHADER_INFO_EXC* pInfo) {
    char line[SCM_HIR_TEXT_MAX];
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (p->customDataWords <= kLargeDataWords) {
            formatLine(p, line, sizeof line, pInfo->shaderVersion);
            continue;
        }
        void* pLarge = nullptr;
        if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, kLargeTextBytes, &pLarge) != SCM_STATUS_SUCCESS) {
            formatLine(p, line, sizeof line, pInfo->shaderVersion);
            continue;
        }
        formatLine(p, static_cast<char*>(pLarge), kLargeTextBytes, pInfo->shaderVersion);
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, pLarge);
    }
}
