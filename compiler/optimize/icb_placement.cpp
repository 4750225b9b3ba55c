// Vector immediates whose lanes the EU cannot take directly move into the shader's
// immediate constant buffer (buffer 15), where one element serves every instruction that
// uses the same four lanes.
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kCustomData = 181;
constexpr uint32_t kCustomDataIcb = 3;
constexpr uint32_t kBufferElements = 1024;
constexpr uint32_t kElementWords = 4;

// The lane values the EU takes as short immediates: they never force a vector into the buffer.
constexpr uint32_t kShortImmediates[] = {
    0,          1,          0xFFFFFFFF, 0x3E800000, 0x3F000000, 0x3F800000, 0x40000000,
    0x40800000, 0xBE800000, 0xBF000000, 0xBF800000, 0xC0000000, 0xC0800000,
};

constexpr uint32_t kExamined[] = {128, 142, 143, 144, 145, 153, 154, 155, 156, 158, 163, 164, 165, 166, 169, 170,
                                  171, 175, 178, 179, 180, 184, 196, 203, 205, 206, 209, 210, 211, 212, 213, 214};

template <size_t N>
bool contains(const uint32_t (&values)[N], uint32_t value) {
    for (uint32_t v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// Whether the lanes the destination writes hold a value, other than the short ones, that
// differs from the lanes before it.
bool needsBuffer(const VSSOURCE_tag& src, uint32_t writeMask) {
    bool seen = false;
    uint32_t reference = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!(writeMask & (1u << c))) {
            continue;
        }
        const uint32_t value = src.srcValue[c];
        if (!seen || value == reference) {
            seen = true;
            reference = value;
        } else if (!contains(kShortImmediates, value)) {
            return true;
        }
    }
    return false;
}

struct Buffer {
    SCM_SHADER_INFO_EXC* pInfo;
    INSTR_DESCRIPTOR* pDeclaration;  // the current buffer declaration, or null
    bool outOfMemory;

    uint32_t count() const { return pDeclaration->customDataWords / kElementWords; }

    // The buffer's own copy, made once per shader, holding the declared elements.
    uint32_t* ownCopy() {
        uint32_t* pCopy = static_cast<uint32_t*>(pInfo->icbHostCopy);
        if (pCopy == nullptr) {
            void* pMemory = nullptr;
            if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, kBufferElements * kElementWords * sizeof(uint32_t),
                                              &pMemory) != SCM_STATUS_SUCCESS) {
                outOfMemory = true;
                return nullptr;
            }
            pCopy = static_cast<uint32_t*>(pMemory);
            pInfo->icbHostCopy = pCopy;
        }
        if (pDeclaration->customDataPtr != pCopy) {
            if (count() != 0) {
                std::memcpy(pCopy, pDeclaration->customDataPtr, count() * kElementWords * sizeof(uint32_t));
            }
            pDeclaration->customDataPtr = pCopy;
            pDeclaration->customDataWords = count() * kElementWords;
        }
        pInfo->icbData = pCopy;
        pInfo->icbEntries = count();
        return pCopy;
    }

    // The element holding the four lanes, appended when none does; false when the buffer is
    // full or its copy cannot be had. The copy is taken before the first move, so that a
    // failure leaves every immediate in place.
    bool element(const uint32_t (&lanes)[4], uint32_t* pIndex) {
        const uint32_t n = count();
        if (outOfMemory || (n < kBufferElements && ownCopy() == nullptr)) {
            return false;
        }
        const uint32_t* pData = pDeclaration->customDataPtr;
        for (uint32_t k = 0; k < n && pData != nullptr; ++k) {
            if (std::memcmp(pData + k * kElementWords, lanes, sizeof lanes) == 0) {
                *pIndex = k;
                return true;
            }
        }
        if (n >= kBufferElements) {
            return false;
        }
        uint32_t* pCopy = static_cast<uint32_t*>(pInfo->icbHostCopy);
        std::memcpy(pCopy + n * kElementWords, lanes, sizeof lanes);
        pDeclaration->customDataWords = (n + 1) * kElementWords;
        pInfo->icbData = pCopy;
        pInfo->icbEntries = n + 1;
        *pIndex = n;
        return true;
    }
};

void placeSource(Buffer* pBuffer, VSSOURCE_tag* pSrc) {
    uint32_t k = 0;
    if (pBuffer->pDeclaration == nullptr || !pBuffer->element(pSrc->srcValue, &k)) {
        return;
    }
    pSrc->regType = SCM_HIR_CONST_BUFFER;
    pSrc->index0 = SCM_CB_SLOT_IMMEDIATE;
    pSrc->regNum = k;
    // Channel c read lane c of the immediate: it reads component c of the element.
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
    }
}

}  // namespace

int scmICBOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (((pInfo->shaderVersion >> 8) & 0xFF) != 4) {
        return SCM_STATUS_SUCCESS;
    }
    Buffer buffer{pInfo, nullptr, false};
    for (INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == kCustomData && p->customDataClass == kCustomDataIcb) {
            buffer.pDeclaration = p;
            continue;
        }
        if (!contains(kExamined, p->opcode)) {
            continue;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            VSSOURCE_tag& src = p->src[s];
            if ((p->instFlags & scmHirHasSrc(s)) && src.regType == SCM_HIR_IMMEDIATE &&
                needsBuffer(src, p->dst[0].writeMask)) {
                placeSource(&buffer, &src);
            }
        }
    }
    return buffer.outOfMemory ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS;
}
