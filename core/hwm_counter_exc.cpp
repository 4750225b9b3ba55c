/*
 * Has the GPU write signature registers and performance counters into pool blocks through command
 * words, and later turns those blocks into CSV files. A Begin and End pair brackets one draw and
 * shares the single entry kept in the server object; End copies that entry into a list, and
 * signatures are recorded in a list of their own. A dump submits pending commands, maps each
 * recorded block, writes its line, frees the block and finally destroys the list. Separate counter
 * objects go through create, dump, get data and destroy, and hand raw samples to the caller
 * instead of a file.
 */
#include "core/hwm_counter_exc.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/cm_icd_common.h"

// Row order fixes the layout of a signature block: putSignatureSamples, signatureColumns and
// hwmiSignatureRecordSize walk this table and advance by rowBytes for each row, sampled or not.
// Adding or reordering rows therefore moves the samples and the CSV columns together and changes
// the entry size the signature pool needs.
const SIG_INFO_EXC SIG_INFO_TABLE[HWM_SIG_ROW_COUNT] = {
    {3, 72, 2, 0, "RU", HW_SIG_3D},
    {4, 9, 2, 0, "STO", HW_SIG_3D},
    {8, 20, 2, 1, "ZU", HW_SIG_3D},
    {9, 32, 2, 1, "WBU", HW_SIG_3D},
    {HWM_SIG_UNSAMPLED_BLOCK, 20, 5, 1, "EU", HW_SIG_3D},
    {10, 6, 2, 0, "SP", HW_SIG_3D},
    {0, 124, 2, 0, "2D", HW_SIG_3D | HW_SIG_2D},
    {0, 126, 2, 0, "VIDEO", HW_SIG_VIDEO},
};

// Indexed by the entry type, which BeginBridgeTimeStamp checks against the table size. The
// positions matter beyond the names, since CalculateTriangleCnt picks its rule by the same
// numbers: 4 is Indexed_TRIANGLELIST and 11 is TRIANGLELIST, both divided by three. Some texts
// occur twice, such as Draw at 7 and 38, so a name in the CSV does not identify its number.
const char *const BridgeTimeStamp_type[HWM_BRIDGE_TYPE_COUNT] = {
    "DrawIndexed", "Indexed_POINTLIST", "Indexed_LINELIST", "Indexed_LINESTRIP",
    "Indexed_TRIANGLELIST", "Indexed_TRIANGLESTRIP", "Indexed_TRIANGLEFAN", "Draw", "POINTLIST",
    "LINELIST", "LINESTRIP", "TRIANGLELIST", "TRIANGLESTRIP", "TRIANGLEFAN", "DrawIndexed2",
    "Indexed2_POINTLIST", "Indexed2_LINELIST", "Indexed2_LINESTRIP", "Indexed2_TRIANGLELIST",
    "Indexed2_TRIANGLESTRIP", "Indexed2_TRIANGLEFAN", "Draw2", "Draw2_POINTLIST",
    "Draw2_LINELIST", "Draw2_LINESTRIP", "Draw2_TRIANGLELIST", "Draw2_TRIANGLESTRIP",
    "Draw2_TRIANGLEFAN", "Clear", "Clear_D", "Clear_Z", "Clear_DZ", "Clear_S", "Clear_DS",
    "Clear_ZS", "Clear_DZS", "Present", "DrawIndexed", "Draw", "DrawIndexedInstanced",
    "DrawInstanced", "DrawAuto", "ClearRT", "ClearDS", "Present", "DispatchIndexed", "Dispatch",
};

namespace {

// ---------------------------------------------------------------------------------------
// The counter maps: per mode its own counters, numbered from dword 0 in steps of their
// width, then the counters that every mode samples.

constexpr uint32_t kCounterModes = 8;

struct CounterName {
    const char *name;
    const char *description;
};

// The width is the dwords per counter, 1 or 2. It is both the step between sample indices and the
// size in which the line writer subtracts and prints. A null name list with count 0 stands for a
// mode without counters of its own.
struct ModeCounters {
    uint32_t width;
    const CounterName *names;
    uint32_t count;
};

// Takes the array by reference so that the count comes from the initialiser. A counter added to a
// list needs no second edit here, but the row total checked in counterMap changes with it.
template <size_t N>
constexpr ModeCounters counters(uint32_t width, const CounterName (&names)[N])
{
    return {width, names, N};
}

constexpr CounterName kClockMode0[] = {
    {"CSP_WAIT_DRV_TIME", "no command from ring buffer"},
    {"CSP_GIE_BUSY_TIME", "CSP GIE busy time"},
    {"CSP_2D_BUSY_TIME", "CSP 2D busy time"},
    {"CSP_VIDEO_BUSY_TIME", "CSP video busy time"},
    {"CSP_RISC_BUSY_TIME", "CSP RISC busy time"},
    {"FF_RASTER_BUSY_TIME", "FF raster busy time"},
    {"FF_ZL1_BUSY_TIME", "FF ZL1 busy time"},
    {"FF_ZL1_TOTAL_TILE_COUNT", "FF ZL1 total tile count"},
    {"FF_ZL1_RETEST_TILE_COUNT", "FF ZL1 retest tile count"},
    {"FF_ZL1_ACCEPT_TILE_COUNT", "FF ZL1 accepted tile count"},
    {"FF_RASTER_BACKPRESSURE_TIME", "FF raster back-pressure time"},
    {"FF_ZL1_WAIT_SP", "FF ZL1 wait SP"},
    {"FF_ZL1_WAIT_FB", "FF ZL1 wait frame buffer"},
    {"FF_ZDEC_BUSY", "FF ZDEC busy"},
    {"SP_BUSY_TIME", "SP busy time"},
    {"SP_L2_TU_MISS_COUNT", "SP L2 TU miss count"},
    {"SP_L2_STREAM_MISS_COUNT", "SP L2 STREAM miss count"},
    {"SP_L2_IC_MISS_COUNT", "SP L2 IC miss count"},
    {"SP_L2_WAIT_MXU", "SP L2 wait MXU"},
    {"MXU_DDEC_S0_BUSY", "MXU DDEC S0 busy"},
    {"MXU_DDEC_S1_BUSY", "MXU DDEC S1 busy"},
};
constexpr CounterName kClockMode1[] = {
    {"CSP_WAIT_CMD_TIME", "CSP wait command time"},
    {"CSP_WAIT_CMD_COUNT", "CSP wait command count"},
    {"CSP_DMA_WAIT_FB_TIME", "CSP DMA wait frame buffer time"},
    {"CSP_GIE_WAIT_FB_TIME", "CSP GIE wait frame buffer time"},
    {"CSP_WAIT_MIT2D_TIME", "CSP wait MIT2D time"},
    {"CSP_WAIT_VIDEO_TIME", "CSP wait video time"},
    {"CSP_QPFLIP_WAIT_TIME", "CSP QPFLIP wait time"},
    {"CSP_ICACHE_PENDING_TIME", "CSP instruction cache pending time"},
    {"CSP_DCACHE_PENDING_TIME", "CSP data cache pending time"},
    {"FF_RASTER_GT16X16_COUNT", "FF raster larger than 16x16 count"},
    {"FF_RASTER_PRIMITIVE_COUNT", "FF raster primitive count"},
    {"FF_ZL1_ACCEPT_FULL_TILE_COUNT", "FF ZL1 accepted full tile count"},
    {"SP_L2_CC_TS_SS_REQUEST_COUNT", "SP L2 CC TS SS request count"},
    {"SP_Stream_L2_REQUEST", "SP stream L2 request"},
    {"SP_EUL2_CC_TS_SS_REQUEST_COUNT", "SP EUL2 CC TS SS request count"},
    {"SP_L2_REF_CNT_FULL_HIT", "SP L2 reference CNT full hit"},
    {"SP_L2_WAIT_TU", "SP L2 wait TU"},
    {"SP_MXU_BP_L2", "SP MXU BP L2"},
    {"SP_CONTEX_FIFO_FULL", "SP context FIFO full"},
    {"MXU_PAGE_HEADER_ACCESS_COUNT", "MXU page header access count"},
};
constexpr CounterName kClockMode2[] = {
    {"MXU_ADDR_BUFFER_FULL_TIME", "MXU address buffer full time"},
    {"MXU_HEADER_FULL_TIME", "MXU header full time"},
    {"MXU_WRITE_BUFFER_FULL_TIME", "MXU write buffer full time"},
    {"MXU_WAIT_FOR_PTBL_TIME", "MXU wait for PTBL time"},
    {"MXU_TOTAL_Z_READ_COUNT", "MXU total Z read count"},
    {"MXU_TOTAL_Z_WRITE_COUNT", "MXU total Z write count"},
    {"MXU_TOTAL_S_READ_COUNT", "MXU total S read count"},
    {"MXU_TOTAL_S_WRITE_COUNT", "MXU total S write count"},
    {"MXU_TOTAL_D_READ_COUNT", "MXU total D read count"},
    {"MXU_TOTAL_D_WRITE_COUNT", "MXU total D write count"},
};
constexpr CounterName kClockMode3[] = {
    {"QTM_CSP_ILA_RUNTIME", "QTM CSP ILA run time"},
    {"QTM_CSP_ILA_MEMREAD", "QTM CSP ILA memory read"},
    {"QTM_CSP_ILA_MEMWRITE", "QTM CSP ILA memory write"},
    {"QTM_CSP_ILA_WAITMEM", "QTM CSP ILA wait for memory"},
    {"QTM_CSP_ILA_MEMBP", "QTM CSP ILA memory back-pressure"},
    {"QTM_CSP_ILA_QTM_BUSY", "QTM CSP ILA QTM busy"},
    {"VCP_CSP_ILA_RUNTIME", "VCP CSP ILA run time"},
    {"VCP_CSP_ILA_MEMREAD", "VCP CSP ILA memory read"},
    {"VCP_CSP_ILA_MEMWRITE", "VCP CSP ILA memory write"},
    {"VCP_CSP_ILA_WAITMEM", "VCP CSP ILA wait for memory"},
    {"VCP_CSP_ILA_MEMBP", "VCP CSP ILA memory back-pressure"},
    {"VCP_CSP_ILA_TBQTM_BP", "VCP CSP ILA TBQTM BP"},
    {"CE_CSP_ILA_RUNTIME", "CE CSP ILA run time"},
    {"CE_CSP_ILA_MEMREAD", "CE CSP ILA memory read"},
    {"CE_CSP_ILA_MEMWRITE", "CE CSP ILA memory write"},
    {"CE_CSP_ILA_WAITMEM", "CE CSP ILA wait for memory"},
    {"CE_CSP_ILA_MEMBP", "CE CSP ILA memory back-pressure"},
    {"CE_CSP_ILA_TELECONE_NUM", "CE CSP ILA TELECONE number"},
};
constexpr CounterName kClockCommon[] = {
    {"MXU_TOTAL_SYSTEM_READ_COUNT", "MXU total system read count"},
    {"MXU_TOTAL_SYSTEM_WRITE_COUNT", "MXU total system write count"},
    {"MXU_TOTAL_VIDEO_READ_COUNT", "MXU total video read count"},
    {"MXU_TOTAL_VIDEO_WRITE_COUNT", "MXU total video write count"},
    {"MXU_WAIT_BLC_BUSY_TIME", "MXU wait BLC busy time"},
    {"MXU_BL_REQ_COUNT", "MXU BL request count"},
    {"MXU_TOTAL_FLAG_READ_WRITE_COUNT", "MXU total flag read write count"},
    {"MXU_TOTAL_L2_VIDEO_COUNT", "MXU total L2 video count"},
    {"MXU_TOTAL_L2_SYSTEM_COUNT", "MXU total L2 system count"},
    {"MXU_TOTAL_FLAG_MISS_COUNT", "MXU total flag miss count"},
    {"MXU_WAIT_FOR_FENCE_TIME", "MXU wait for FENCE time"},
};
// First dword behind the longest own list: mode 0 has 21 counters in dwords 0 to 20. The 11 common
// counters then fill dwords 21 to 31, so the clock samples span 32 dwords, which are the 128 bytes
// of kSliceSamplesAt. Modes with fewer counters leave a gap before dword 21.
constexpr uint32_t kClockCommonFirst = 21;

// Modes 4 to 7 have no clock counters of their own but keep their place, because clockMode can
// return any value from 0 to 7 and the common rows are added for each of them.
constexpr ModeCounters kClockModes[kCounterModes] = {
    counters(1, kClockMode0), counters(1, kClockMode1), counters(1, kClockMode2),
    counters(1, kClockMode3), {1, nullptr, 0}, {1, nullptr, 0}, {1, nullptr, 0}, {1, nullptr, 0}};

constexpr CounterName kSliceMode0[] = {
    {"EU_MS_HS_TOTAL_INVOCATIONS", "EU MS HS total invocations"},
    {"EU_MS_DS_TOTAL_INVOCATIONS", "EU MS DS total invocations"},
    {"EU_MS_VS_TOTAL_INVOCATIONS", "EU MS VS total invocations"},
    {"EU_MS_PS_TOTAL_INVOCATIONS", "EU MS PS total invocations"},
    {"EU_MS_GS_TOTAL_INVOCATIONS", "EU MS GS total invocations"},
    {"EU_MS_TOTAL_CLIP_INVOCATIONS", "EU MS total clip invocations"},
    {"EU_MS_TOTAL_CLIP_PRIMITIVES", "EU MS total clip primitives"},
    {"EU_MS_TOTAL_GS_OUT_PRIMS", "EU MS total GS out primitives"},
    {"EU_MS_CS_TOTAL_INVOCATIONS", "EU MS CS total invocations"},
};
constexpr CounterName kSliceMode1[] = {
    {"EU_BUSY_TIME", "EU busy time"},
    {"EU_VS_BUSY_TIME", "EU VS busy time"},
    {"EU_GS_BUSY_TIME", "EU GS busy time"},
    {"EU_HS_BUSY_TIME", "EU HS busy time"},
    {"EU_DS_BUSY_TIME", "EU DS busy time"},
    {"EU_SS_BUSY_TIME", "EU SS busy time"},
    {"EU_AS_BUSY_TIME", "EU AS busy time"},
    {"EU_PS_BUSY_TIME", "EU PS busy time"},
    {"EU_CS_BUSY_TIME", "EU CS busy time"},
    {"EU_SS_GBC_BUSY_TIME", "EU SS GBC busy time"},
    {"EU_SS_WAIT_RASTER", "EU SS wait raster"},
    {"EU_AS_WAIT_AFIFO", "EU AS wait AFIFO"},
    {"FF_ZU_BUSY_TIME", "FF ZU busy time"},
    {"FF_ZU_ALU_BUSY_TIME", "FF ZU ALU busy time"},
    {"FF_WBU_BUSY_TIME", "FF WBU busy time"},
    {"FF_WBU_ALU_BUSY_TIME", "FF WBU ALU busy time"},
    {"FF_DZC_BUSY_TIME", "FF DZC busy time"},
    {"TU_BUSY_TIME", "TU busy time"},
};
constexpr CounterName kSliceMode2[] = {
    {"EU_FPALU_WORKLOAD_SET0", "EU FPALU workload set 0"},
    {"EU_FPALU_WORKLOAD_SET1", "EU FPALU workload set 1"},
    {"EU_FPALU_WORKLOAD_SET2", "EU FPALU workload set 2"},
    {"EU_FPALU_WORKLOAD_SET3", "EU FPALU workload set 3"},
    {"EU_SPU_WORKLOAD", "EU SPU workload"},
    {"EU_INTP_WORKLOAD", "EU INTP workload"},
    {"EU_SAMPLE_LS_WORKLOAD", "EU sample LS workload"},
    {"EU_EMIT_WORKLOAD", "EU emit workload"},
    {"EU_ILD_WORKLOAD", "EU ILD workload"},
    {"EU_SM_READ_WORKLOAD", "EU SM read workload"},
    {"EU_SM_WRITE_WORKLOAD", "EU SM write workload"},
    {"EU_SM_READ_AFTER_SPLIT", "EU SM read after split"},
    {"EU_SM_WRITE_AFTER_SPLIT", "EU SM write after split"},
    {"EU_IF_COUNTS", "EU IF count"},
    {"EU_IF_MISS_COUNTS", "EU IF miss count"},
    {"EU_CC_COUNTS", "EU CC count"},
    {"EU_CC_MISS_COUNTS", "EU CC miss count"},
};
constexpr CounterName kSliceMode3[] = {
    {"EU_COMBINED_INSTR_KICKOFF_NUM", "EU combined instruction kick-off number"},
    {"EU_IF_DISCARD_REASON_1", "EU IF discard reason 1"},
    {"EU_IF_DISCARD_REASON_2", "EU IF discard reason 2"},
    {"EU_THREAD_READY_SET0", "EU thread ready set 0"},
    {"EU_THREAD_READY_SET1", "EU thread ready set 1"},
    {"EU_THREAD_READY_SET2", "EU thread ready set 2"},
    {"EU_THREAD_READY_SET3", "EU thread ready set 3"},
    {"EU_SET0_SLOT_STATE", "EU set 0 slot state"},
    {"EU_SET1_SLOT_STATE", "EU set 1 slot state"},
    {"EU_SET2_SLOT_STATE", "EU set 2 slot state"},
    {"EU_SET3_SLOT_STATE", "EU set 3 slot state"},
    {"TU_PACKED_8P_COUNT", "TU packed 8P count"},
    {"TU_PACKED_4P_COUNT", "TU packed 4P count"},
    {"TU_LOD_SAMPLE_COUNT", "TU LOD sample count"},
    {"TU_L2_REQ_NUMBER", "TU L2 request number"},
    {"TU_EL_ENTRY_COUNT", "TU EL entry count"},
    {"TU_SS_ENTRY_COUNT", "TU SS entry count"},
    {"TU_BANKSPLIT_COUNT", "TU bank split count"},
};
constexpr CounterName kSliceMode4[] = {
    {"TU_TU_DATA_HALTBY_EU_DATA", "TU TU data halted by EU data"},
    {"TU_TAC_WAIT_TFFTPF_FULL", "TU TAC wait TFFTPF full"},
    {"TU_L1_MISS_NUMBER", "TU L1 miss number"},
    {"TU_TFU_WAIT_L1_RDY", "TU TFU wait L1 ready"},
    {"TU_TAG_WAIT_TSHARP_SSHARP", "TU TAG wait TSHARP SSHARP"},
    {"TU_TFU_WAIT_EU_RDY", "TU TFU wait EU ready"},
    {"TU_MISS_SET0", "TU miss set 0"},
    {"TU_MISS_SET1", "TU miss set 1"},
    {"TU_MISS_SET2", "TU miss set 2"},
    {"TU_MISS_SET3", "TU miss set 3"},
    {"TU_AF_ODD_COUNT", "TU AF odd count"},
    {"TU_AF_BI_COUNT", "TU AF bilinear count"},
    {"TU_AF_RATIO_COUNT0", "TU AF ratio COUNT0"},
    {"TU_AF_RATIO_COUNT1", "TU AF ratio COUNT1"},
    {"TU_AF_RATIO_COUNT2", "TU AF ratio COUNT2"},
    {"TU_AF_RATIO_COUNT3", "TU AF ratio COUNT3"},
    {"TU_TAC_WAIT_TSPRINC_DONE", "TU TAC wait TSPRINC DONE"},
    {"TU_BUBBLE_FROM_EU", "TU bubble from EU"},
};
constexpr CounterName kSliceMode5[] = {
    {"FF_FFC_WAIT_MXU_TIMES", "FF FFC wait MXU times"},
    {"FF_DZC_ZS_WAIT_CACHE", "FF DZC ZS wait cache"},
    {"FF_DZC_D_WAIT_CACHE", "FF DZC D wait cache"},
    {"FF_DZC_D_ALLOC", "FF DZC D allocation"},
    {"FF_DZC_ZS_ALLOC", "FF DZC ZS allocation"},
    {"FF_DZC_D_ALLOC_MISS", "FF DZC D allocation miss"},
    {"FF_DZC_ZS_ALLOC_MISS", "FF DZC ZS allocation miss"},
    {"FF_DZC_TOTAL_RD_WR", "FF DZC total read write"},
    {"FF_COMPRESS_INPUT_NUMBER", "FF compression input number"},
    {"FF_COMPRESS_OUTPUT_NUMBER", "FF compression output number"},
    {"FF_COMPRESS_FAIL_NTA_ENTROPY", "FF compression failure NTA entropy"},
    {"FF_COMPRESS_FAIL_TA_ENTROPY", "FF compression failure TA entropy"},
    {"FF_COMPRESS_FAIL_PACKET_LEN", "FF compression failure packet length"},
    {"FF_COMPRESS_FAIL_TOTAL_LEN", "FF compression failure total length"},
    {"FF_COMPRESS_FAIL_ALPHA", "FF compression failure alpha"},
    {"TU_TPF_FULL_TFF_NOT_FULL_1X", "TU TPF full TFF not full 1X"},
    {"TU_TFF_FULL_AND_WAIT_L2_1X", "TU TFF full and wait L2 1X"},
};
constexpr CounterName kSliceMode6[] = {
    {"FF_ZU_RANG_TEST_COUNT", "FF ZU range test count"},
    {"FF_ZU_PIXEL_TEST_COUNT", "FF ZU pixel test count"},
    {"FF_ZU_INCOMING_TRIANGLE_RESOLVE", "FF ZU incoming triangle resolve"},
    {"FF_ZU_BUFFER_RESOLVE", "FF ZU buffer resolve"},
    {"FF_ZL2_INPUT_VALID_Quad", "FF ZL2 input valid quads"},
    {"FF_ZL3_INPUT_VALID_Quad", "FF ZL3 input valid quads"},
    {"FF_ZL2_OUTPUT_VALID_Quad", "FF ZL2 output valid quads"},
    {"FF_ZL3_OUTPUT_VALID_Quad", "FF ZL3 output valid quads"},
    {"FF_FALU_BACKPRESSURE_ZU", "FF FALU back-pressure ZU"},
    {"FF_FALU_BACKPRESSURE_WBU", "FF FALU back-pressure WBU"},
    {"FF_FFC_BACKPRESSURE_ZU", "FF FFC back-pressure ZU"},
    {"FF_FFC_BACKPRESSURE_WBU", "FF FFC back-pressure WBU"},
    {"FF_FFC_BANK_CONFLICT", "FF FFC bank conflict"},
};
constexpr CounterName kSliceMode7[] = {
    {"EU_LD_COUNT", "EU load count"},
    {"EU_ST_COUNT", "EU store count"},
    {"EU_GM_REDUCTION_COUNT", "EU GM reduction count"},
    {"EU_SM_REDUCTION_COUNT", "EU SM reduction count"},
    {"EU_ACT_THREAD_NUMBER", "EU active thread number"},
    {"WBU_LD_COUNT_AFTER_SPLIT", "WBU load count after split"},
    {"WBU_ST_COUNT_AFTER_SPLIT", "WBU store count after split"},
};
constexpr CounterName kSliceCommon[] = {
    {"FF_MS_OCCLUSION_COUNTER", "MS occlusion counter"},
};
// Dwords 0 to 17 belong to the own counters: nine of two dwords in mode 0, at most 18 of one dword
// in the other modes. The common counter takes dwords 18 and 19, still inside the 22 dwords that
// kSliceSampleBytes gives a slice.
constexpr uint32_t kSliceCommonFirst = 18;

// Mode 0 alone has counters of two dwords, so its indices run 0, 2, 4 up to 16, while the other
// modes count in single steps.
constexpr ModeCounters kSliceModes[kCounterModes] = {
    counters(2, kSliceMode0), counters(1, kSliceMode1), counters(1, kSliceMode2),
    counters(1, kSliceMode3), counters(1, kSliceMode4), counters(1, kSliceMode5),
    counters(1, kSliceMode6), counters(1, kSliceMode7)};

// The rows of every mode, then the empty row that ends the map.
template <size_t N, size_t C>
constexpr std::array<COUNTER_MAP_ROW_EXC, N + 1> counterMap(
    const ModeCounters (&modes)[kCounterModes], const CounterName (&common)[C],
    uint32_t commonWidth, uint32_t commonFirst)
{
    // Value-initialised, so the element behind the N filled ones keeps a null name.
    // forEachCounterOf has no other sign of where to stop.
    std::array<COUNTER_MAP_ROW_EXC, N + 1> rows{};
    size_t r = 0;
    auto add = [&](uint32_t width, uint32_t mode, uint32_t index, const CounterName &counter) {
        rows.at(r++) = {width, mode, index, 0, counter.name, counter.description};
    };
    for (uint32_t mode = 0; mode < kCounterModes; ++mode) {
        const ModeCounters &own = modes[mode];
        for (uint32_t i = 0; i < own.count; ++i)
            add(own.width, mode, i * own.width, own.names[i]);
        for (uint32_t i = 0; i < C; ++i)
            add(commonWidth, mode, commonFirst + i * commonWidth, common[i]);
    }
    // Both maps are evaluated at compile time, where reaching a throw is a build error. The clock
    // map needs 69 own rows plus 8 times 11 common ones, 157 in all; the slice map needs 117 plus
    // 8, which is 125. Whoever changes a counter list must change the matching count constant too.
    if (r != N)
        throw "the map has another number of rows";
    return rows;
}

constexpr auto kClockMap =
    counterMap<HWM_CLOCK_COUNTER_COUNT>(kClockModes, kClockCommon, 1, kClockCommonFirst);
constexpr auto kSliceMap =
    counterMap<HWM_SLICE_COUNTER_COUNT>(kSliceModes, kSliceCommon, 2, kSliceCommonFirst);

}  // namespace

const std::array<COUNTER_MAP_ROW_EXC, HWM_CLOCK_COUNTER_COUNT + 1> ECLK_COUNTER_MAP = kClockMap;
const std::array<COUNTER_MAP_ROW_EXC, HWM_SLICE_COUNTER_COUNT + 1> SLICE_COUNTER_MAP = kSliceMap;

namespace {

// The set top bit makes these statuses negative as int, which is what the "status < 0" tests in
// this code depend on.
constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kNoSpace = static_cast<int>(0x80000008);

// Command words.
constexpr uint32_t kClockSample = 0x841f0170;
constexpr uint32_t kSliceSample = 0x84137400;
constexpr uint32_t kTimeStamp = 0x6c141c01;
constexpr uint32_t kSignatureSample = 0x84000001;
constexpr uint32_t kClockModeWrite = 0x31000000;
// Covers bits 1 to 3, where a mode from 0 to 7 lands after being multiplied by 2: mode 5 is
// written as 10. The slice mask does the same for bits 5 to 7 and a factor of 32, so mode 5
// becomes 160 there.
constexpr uint32_t kClockModeMask = 14;
constexpr uint32_t kSliceModeWrite = 0x31007400;
constexpr uint32_t kSliceModeMask = 224;

// Own command space of the 3D signature, the counter sampling and the mode selection.
constexpr uint32_t kSignatureOwnDwords = 100;
// Has to cover all that hwmCounterDump_exc can emit into its own space: a mode change by the
// nested hwmiCounterConfig_exc call, the pipe flush and both samples. Growing one of these means
// checking this number.
constexpr uint32_t kCounterDumpDwords = 160;
constexpr uint32_t kCounterConfigDwords = 6 + 34;  // two masked writes, the cache flush
// A counter object's samples: the clock and slice samples.
constexpr uint32_t kCounterAddresses = 2;

// A counter block: a begin half and an end half of C dwords each. Byte offsets in a half.
constexpr uint32_t kSliceSamplesAt = 128;
// The stride from one slice to the next, not the number of mapped dwords; the map uses at most 20
// of the 22. Dword 5 of slice 2 lies 2 * 22 + 5 = 49 dwords behind the start of the slice samples.
constexpr uint32_t kSliceSampleBytes = 22 * 4;
constexpr uint32_t kTimeStampBytes = 8;

constexpr uint32_t kListCapacity = 20;

// Remembers which pool block a signature was sent to. The record owns that block until a dump or
// hwmiReleaseCounterLists_exc frees it. The element size given to the list includes the link.
typedef struct HWM_SIGNATURE_ELEMENT_EXC {
    UTIL_ARRAYLIST_LINK link;
    uint32_t chunk;
    uint32_t entry;
} HWM_SIGNATURE_ELEMENT_EXC;

static_assert(sizeof(HWM_SIGNATURE_ELEMENT_EXC) == 16);

// Holds a copy of the whole entry, so that the next Begin can reuse the server's single
// bridgeEntry while this one waits for the dump.
typedef struct HWM_BRIDGE_ELEMENT_EXC {
    UTIL_ARRAYLIST_LINK link;
    HWM_BRIDGE_ENTRY_EXC entry;
} HWM_BRIDGE_ELEMENT_EXC;

static_assert(sizeof(HWM_BRIDGE_ELEMENT_EXC) == 36);

uint32_t sliceCount(const DUZ2Server_exc *pServer)
{
    return pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
}

// C: dwords of one half of a counter block.
uint32_t counterDwords(const DUZ2Server_exc *pServer)
{
    return pServer->pHWCaps->words[HWCAPS_COUNTER_BLOCK_UNIT];
}

// Both modes share one option: bits 4 to 6 for the clock, bits 0 to 2 for the slices. A value of
// 0x25 means clock mode 2 and slice mode 5. The mask keeps the result below kCounterModes.
uint32_t clockMode(const DUZ2Server_exc *pServer)
{
    return (pServer->options.KQGDW_ILACounterMode >> 4) & 7;
}

uint32_t sliceMode(const DUZ2Server_exc *pServer)
{
    return pServer->options.KQGDW_ILACounterMode & 7;
}

// Guards the functions that open their command space with a size of 0. They write only where the
// caller's cursor points and have no space of their own to fall back on.
bool hasCursor(uint32_t **ppCursor)
{
    return ppCursor && *ppCursor;
}

// A new element of a list created on first use; UTIL_ARRAYLIST_NONE when none can be had.
uint32_t newElement(UTIL_ARRAYLIST *&pList, uint32_t elementSize)
{
    // A failed creation leaves the pointer null, so the next call tries again. The element
    // returned is not yet part of the chain: callers fill it first and then pass its index to
    // utlArrayListAdd.
    if (!pList)
        pList = utlArrayListCreate(elementSize, kListCapacity);
    return pList ? utlArrayListNew(pList) : UTIL_ARRAYLIST_NONE;
}

// Calls `visit` with each element of the list, in order.
template <typename Element, typename Visit>
void forEachElement(UTIL_ARRAYLIST *pList, Visit visit)
{
    const uint32_t head = utlArrayListGetHead(pList);
    // The loop below runs its body before it tests, so an empty list has to leave here.
    if (head == UTIL_ARRAYLIST_NONE)
        return;
    uint32_t index = head;
    do {
        visit(*static_cast<Element *>(utlArrayListGetAt(pList, index)));
        // Read after the visit, so a visitor may free what the element refers to but must not
        // remove the element itself. The chain is a ring: behind the last element comes the head
        // again, which ends the loop.
        index = utlArrayListGetNext(pList, index);
    } while (index != head);
}

// ---------------------------------------------------------------------------------------
// Command words

void putMaskedWrite(DUZ2CommandSpace &space, uint32_t header, uint32_t value, uint32_t mask)
{
    space.put(header);
    space.put(value);
    space.put(mask);
}

// A sample is a command word followed directly by its target address, so nothing may be put into
// the space between the two. The offset counts bytes from the start of the pool entry, not from
// the start of a half.
void putSample(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, uint32_t command, uint32_t chunk,
               uint32_t entry, uint32_t offset, DUZ2CommandSpace &space)
{
    space.put(command);
    hwmiPutPoolAddress(pServer, pPool, chunk, entry, offset, true, space);
}

void putTimeStamp(DUZ2Server_exc *pServer, const HWM_BRIDGE_ENTRY_EXC &e, uint32_t offset,
                  DUZ2CommandSpace &space)
{
    putSample(pServer, pServer->pCounterPool, kTimeStamp, e.chunk, e.entry, offset, space);
    space.put(0);
    space.put(0);
}

// Returned by value because the wait is issued later and needs the same record that the send
// worked on. The caller keeps it until waitForCounters.
HWM_SYNC_DIRECTINFO_EXC sendFence(DUZ2Server_exc *pServer, uint32_t type, DUZ2CommandSpace &space)
{
    HWM_SYNC_DIRECTINFO_EXC fence{0, type};
    hwmSendInternalFence_exc(pServer, &fence, space.cursor());
    return fence;
}

// The counters are written by the ILA unit (fence A) and the slices (fence B); later
// commands wait until both have written.
void waitForCounters(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC &a,
                     HWM_SYNC_DIRECTINFO_EXC &b, DUZ2CommandSpace &space)
{
    hwmSendInternalWait_exc(pServer, &a, CSP_PRE_PARSER, space.cursor());
    hwmSendInternalWait_exc(pServer, &a, CSP_PARSER, space.cursor());
    hwmSendInternalWait_exc(pServer, &b, CSP_PARSER, space.cursor());
}

// The clock and slice samples of one half of a bridge entry's block.
void putCounterSamples(DUZ2Server_exc *pServer, const HWM_BRIDGE_ENTRY_EXC &e, uint32_t clockAt,
                       uint32_t slicesAt, DUZ2CommandSpace &space)
{
    HWM_ALLOCPOOL_EXC *pool = pServer->pCounterPool;
    putSample(pServer, pool, kClockSample, e.chunk, e.entry, clockAt, space);
    // Each fence directly follows the sample it stands for, so that it cannot signal ahead of that
    // write. The waits come only after both, so the slice sample is already in the stream when the
    // first wait is met.
    HWM_SYNC_DIRECTINFO_EXC a = sendFence(pServer, W_CSP_ILA_MXU, space);
    putSample(pServer, pool, kSliceSample, e.chunk, e.entry, slicesAt, space);
    HWM_SYNC_DIRECTINFO_EXC b = sendFence(pServer, W_CSP_SP_SLICE_TOP_MXU, space);
    waitForCounters(pServer, a, b, space);
}

// ---------------------------------------------------------------------------------------
// Signatures

uint32_t rowBytes(const SIG_INFO_EXC &row, uint32_t slices)
{
    const uint32_t samples = row.perSlice ? slices : 1;
    // Rounds up to a multiple of 8 bytes, which keeps the next row 8-byte aligned: 5 dwords on 3
    // slices are 60 bytes and take 64, while 2 dwords on one slice are 8 and stay 8.
    return (row.dwords * samples * 4 + 7) & ~7u;
}

// Compares the same sum of rowBytes that the sample offsets are built from, so a slice count too
// large for the pool's entries is refused before a command can address memory behind the block.
// Without a pool there is no size to compare, and the outcome is left to the allocation that
// follows.
bool signatureFitsBlock(const DUZ2Server_exc *pServer)
{
    const HWM_ALLOCPOOL_EXC *pool = pServer->pSignaturePool;
    return !pool || hwmiSignatureRecordSize(sliceCount(pServer)) <= pool->entrySize;
}

void putSignatureSamples(DUZ2Server_exc *pServer, HW_SIG_TYPE types, uint32_t chunk,
                         uint32_t entry, DUZ2CommandSpace &space)
{
    const uint32_t slices = sliceCount(pServer);
    uint32_t offset = 0;
    for (const SIG_INFO_EXC &row : SIG_INFO_TABLE) {
        // One shared type bit is enough, so a 3D request also samples the 2D row but not the VIDEO
        // row. The command carries the length minus one from bit 16, the block from bit 10 and the
        // register from bit 2: 2 dwords of register 72 in block 3 give 0x84010d21.
        if ((row.types & types) && row.block != HWM_SIG_UNSAMPLED_BLOCK) {
            const uint32_t command =
                kSignatureSample | (row.dwords - 1) << 16 | row.block << 10 | row.reg << 2;
            putSample(pServer, pServer->pSignaturePool, command, chunk, entry, offset, space);
        }
        // Advances for skipped rows too. A row's place thus does not depend on the requested
        // types, and signatureColumns can find it without knowing them. The dwords of a skipped
        // row are not written by these commands and keep what the block held.
        offset += rowBytes(row, slices);
    }
}

// One column of the signature CSV and the dword of the block it shows.
struct SignatureColumn {
    std::string name;
    uint32_t dword;
};

// The columns by the rows: a row's samples, slice by slice, each column showing the
// dword of the row that it names; the unsampled row as padding; one more padding column
// after a row that leaves the count odd.
std::vector<SignatureColumn> signatureColumns(uint32_t slices)
{
    std::vector<SignatureColumn> columns;
    uint32_t rowAt = 0;
    for (const SIG_INFO_EXC &row : SIG_INFO_TABLE) {
        // Column position and block position drift apart, so each row starts afresh from rowAt. An
        // unsampled per-slice row of 5 dwords on 3 slices shows 5 padding columns and one more for
        // evenness, yet moves rowAt by 16 dwords.
        uint32_t dword = rowAt;
        if (row.block == HWM_SIG_UNSAMPLED_BLOCK) {
            for (uint32_t k = 0; k < row.dwords; ++k)
                columns.push_back({"PADDING", dword++});
        } else if (!row.perSlice || slices == 1) {
            for (uint32_t k = 0; k < row.dwords; ++k)
                columns.push_back({row.name, dword++});
        } else {
            // Expects the samples of the slices to follow one another without gaps. The slice
            // number is part of the name and repeats for each dword of the slice: two dwords on
            // two slices give ZU0, ZU0, ZU1, ZU1.
            for (uint32_t s = 0; s < slices; ++s)
                for (uint32_t k = 0; k < row.dwords; ++k)
                    columns.push_back({row.name + std::to_string(s), dword++});
        }
        // Since the count is even again after each row, this is true just when the current row
        // added an odd number of columns. The extra column shows the dword right behind the last
        // one listed.
        if (columns.size() % 2)
            columns.push_back({"PADDING", dword});
        rowAt += rowBytes(row, slices) / 4;
    }
    return columns;
}

// ---------------------------------------------------------------------------------------
// Dump files

__attribute__((format(printf, 2, 3))) void appendf(std::string &text, const char *format, ...)
{
    char piece[128];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer. The
    // minimum cuts it to the 127 characters really stored, and a negative result appends nothing.
    if (length > 0)
        text.append(piece, std::min<size_t>(static_cast<size_t>(length), sizeof(piece) - 1));
}

// strnlen bounds the read in case the option fills its array without a terminator. No separator is
// inserted, so the directory text has to end with one.
std::string dumpPath(const DUZ2Server_exc *pServer, const char *name)
{
    const char *directory = pServer->options.dumpDirectory;
    return std::string(directory, strnlen(directory, sizeof(pServer->options.dumpDirectory))) + name;
}

// The dump writer writes from offset 0 without truncating, so an older and longer file
// of the name would keep its tail between the new header and what is appended after it:
// the older file goes first.
void startDumpFile(const std::string &path, const std::string &text)
{
    osDeleteFile(path.c_str());
    osDumpDataFile(path.c_str(), text.c_str(), 0, 0);
}

void appendDumpFile(const std::string &path, const std::string &text)
{
    osDumpDataFile(path.c_str(), text.c_str(), 0, 1);
}

// The dumps read what the GPU wrote: everything pending goes to the GPU first.
void submitPending(DUZ2Server_exc *pServer)
{
    if (pServer->pService)
        cmFlush(pServer->pService, 0);
}

void writeSignatureLine(DUZ2Server_exc *pServer, const std::string &path, int number,
                        const std::vector<SignatureColumn> &columns,
                        const HWM_SIGNATURE_ELEMENT_EXC &element)
{
    HWM_ALLOCPOOL_EXC *pool = pServer->pSignaturePool;
    std::string line;
    appendf(line, "%d,", number);
    uint32_t *block = nullptr;
    hwmAllocPoolGetData_exc(pServer, pool, element.chunk, element.entry, &block);
    // A block that yields no pointer still gets a line, holding just its number, so the numbers in
    // the file keep matching the order of the list.
    if (block) {
        for (const SignatureColumn &column : columns)
            appendf(line, "0x%08x,", block[column.dword]);
        hwmAllocPoolReleaseData_exc(pServer, pool, element.chunk, element.entry, &block);
    }
    line += "\r\n";
    appendDumpFile(path, line);
}

// ---------------------------------------------------------------------------------------
// Bridge entries

// Slices whose samples fit a half of the counter block, before its time stamp.
uint32_t bridgeSlices(const DUZ2Server_exc *pServer)
{
    const uint32_t halfBytes = counterDwords(pServer) * 4;
    // The values are unsigned, so the comparison has to come before the subtraction to keep it
    // from wrapping. With 128 dwords per half, 512 - 128 - 8 = 376 bytes remain, room for 4 slices
    // of 88 bytes; with 6 slices in the hardware, 4 would be summed. The end half has the same
    // room, only with its time stamp in front.
    const uint32_t room = halfBytes >= kSliceSamplesAt + kTimeStampBytes
                              ? (halfBytes - kSliceSamplesAt - kTimeStampBytes) / kSliceSampleBytes
                              : 0;
    return std::min(sliceCount(pServer), room);
}

uint64_t counterValue(const uint32_t *block, uint32_t dword, uint32_t width)
{
    // The low dword comes first. The high one is widened before the shift, because shifting a
    // 32-bit value by 32 is undefined.
    return width == 2 ? block[dword] | uint64_t{block[dword + 1]} << 32 : block[dword];
}

// End minus begin, in the counter's width.
uint64_t counterDelta(const uint32_t *block, uint32_t begin, uint32_t end, uint32_t width)
{
    // Unsigned arithmetic carries a counter over one wrap: from 0xfffffff0 to 0x10 gives 0x20 once
    // the result is cut to 32 bits. Without that cut the borrow would fill the upper half for
    // one-dword counters.
    const uint64_t delta = counterValue(block, end, width) - counterValue(block, begin, width);
    return width == 2 ? delta : static_cast<uint32_t>(delta);
}

// The width also decides how a value reads in the file: a one-dword counter is cut to 32 bits and
// printed as signed, so 0xffffffff appears as -1.
void appendCounter(std::string &line, uint64_t value, uint32_t width)
{
    if (width == 2)
        appendf(line, "%lld,", static_cast<long long>(value));
    else
        appendf(line, "%d,", static_cast<int32_t>(static_cast<uint32_t>(value)));
}

// Calls f for each counter of the map that the mode samples, in map order, up to the
// map's end row.
template <size_t N, typename F>
void forEachCounterOf(const std::array<COUNTER_MAP_ROW_EXC, N> &map, uint32_t mode, F f)
{
    for (const COUNTER_MAP_ROW_EXC *row = map.data(); row->name; ++row)
        if (row->mode == mode)
            f(*row);
}

// Has to name the columns in exactly the order in which bridgeLine prints them, including the two
// shader columns that exist only in clock mode 0. Both take the modes from the options, so these
// must not change between the header and the last line of a file.
std::string bridgeHeader(const DUZ2Server_exc *pServer)
{
    const uint32_t clock = clockMode(pServer), slice = sliceMode(pServer);
    std::string header = "FrameNum,DrawNum,TriangleCnt,Type,";
    if (clock == 0)
        header += "VSPS,GS,";
    header += "TimeStamp,";
    auto column = [&](const COUNTER_MAP_ROW_EXC &row) { header += std::string(row.name) + ","; };
    forEachCounterOf(ECLK_COUNTER_MAP, clock, column);
    forEachCounterOf(SLICE_COUNTER_MAP, slice, column);
    return header + "\r\n";
}

// The halves are laid out differently. The begin half holds clock samples, slice samples and, in
// its last two dwords, the time stamp; the end half opens with the time stamp, which shifts its
// samples by two dwords. With 128 dwords per half, clock counter 21 is block[151] minus block[21].
std::string bridgeLine(const DUZ2Server_exc *pServer, const HWM_BRIDGE_ENTRY_EXC &e,
                       const uint32_t *block)
{
    const uint32_t half = counterDwords(pServer);  // the end half's first dword
    const uint32_t clock = clockMode(pServer), slice = sliceMode(pServer);
    std::string line;
    appendf(line, "%d,%d,%d,%s,", static_cast<int>(e.frame), static_cast<int>(e.draw),
            static_cast<int>(e.triangles), BridgeTimeStamp_type[e.type]);
    // The first two numbers share one column, just as the header has the single name VSPS for
    // them: 5, 12 and 3 print as "005012, 003,".
    if (clock == 0)
        appendf(line, "%03d%03d, %03d,", e.shaderNumbers[0], e.shaderNumbers[1], e.shaderNumbers[2]);
    // The two stamps are neighbours across the border of the halves. With 128 dwords per half they
    // start at dwords 126 and 128.
    const uint32_t beginTime = half - kTimeStampBytes / 4;
    appendCounter(line, counterDelta(block, beginTime, half, 2), 2);
    forEachCounterOf(ECLK_COUNTER_MAP, clock, [&](const COUNTER_MAP_ROW_EXC &row) {
        appendCounter(line, counterDelta(block, row.index, half + 2 + row.index, row.width),
                      row.width);
    });
    const uint32_t slices = bridgeSlices(pServer);
    const uint32_t enabled = pServer->options.KQGDW_SliceEnableMask;
    forEachCounterOf(SLICE_COUNTER_MAP, slice, [&](const COUNTER_MAP_ROW_EXC &row) {
        uint64_t sum = 0;
        // The limit of 32 keeps the shift below the width of the enable mask; a larger shift would
        // be undefined.
        for (uint32_t s = 0; s < slices && s < 32; ++s) {
            const uint32_t at = s * kSliceSampleBytes / 4 + row.index;
            // A disabled slice is left out of the sum but keeps its place in the block, since the
            // position follows from the slice number and not from how many are enabled. Mask 5
            // adds up slices 0 and 2.
            if ((enabled >> s) & 1)
                sum += counterDelta(block, kSliceSamplesAt / 4 + at,
                                    half + (kTimeStampBytes + kSliceSamplesAt) / 4 + at, row.width);
        }
        appendCounter(line, sum, row.width);
    });
    return line + "\r\n";
}

void writeBridgeEntry(DUZ2Server_exc *pServer, const std::string &path, const HWM_BRIDGE_ENTRY_EXC &e)
{
    // Draw 0 replaces the file and writes the header, even if its block then cannot be read; the
    // other draws append. A list that contains no draw 0 is therefore added to whatever file of
    // that name exists.
    if (e.draw == 0)
        startDumpFile(path, bridgeHeader(pServer));
    HWM_ALLOCPOOL_EXC *pool = pServer->pCounterPool;
    uint32_t *block = nullptr;
    hwmAllocPoolGetData_exc(pServer, pool, e.chunk, e.entry, &block);
    if (!block)
        return;
    appendDumpFile(path, bridgeLine(pServer, e, block));
    hwmAllocPoolReleaseData_exc(pServer, pool, e.chunk, e.entry, &block);
}

void freeSignatureBlock(DUZ2Server_exc *pServer, const HWM_SIGNATURE_ELEMENT_EXC &element)
{
    hwmAllocPoolDelete_exc(pServer, pServer->pSignaturePool, element.chunk, element.entry);
}

void freeBridgeBlock(DUZ2Server_exc *pServer, const HWM_BRIDGE_ENTRY_EXC &e)
{
    hwmAllocPoolDelete_exc(pServer, pServer->pCounterPool, e.chunk, e.entry);
}

// The release callback runs for each element while the list is intact, and the elements then go
// with the list. Setting the pointer to null lets newElement build a fresh list and turns a second
// release into a no-op.
template <typename Element, typename Release>
void releaseList(UTIL_ARRAYLIST *&pList, Release release)
{
    if (!pList)
        return;
    forEachElement<Element>(pList, release);
    utlArrayListDestroy(pList);
    pList = nullptr;
}

}  // namespace

// Equals the offset on which putSignatureSamples ends, because both add up the same rowBytes. An
// entry of the signature pool has to be at least this large.
uint32_t hwmiSignatureRecordSize(uint32_t slices)
{
    uint32_t bytes = 0;
    for (const SIG_INFO_EXC &row : SIG_INFO_TABLE)
        bytes += rowBytes(row, slices);
    return bytes;
}

// Arguments, pool block and list element are settled before the first command word, so a failure
// has nothing to undo in the command stream. The space is opened with size 0: the caller must
// already have reserved room behind its cursor.
int hwmIssueSignature_exc(DUZ2Server_exc *pServer, HW_SIG_TYPE types, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor) || !signatureFitsBlock(pServer))
        return kInvalidArgument;
    uint32_t chunk = 0, entry = 0;
    const int status =
        hwmAllocPoolNew_exc(pServer, pServer->pSignaturePool, &chunk, &entry, MM_DRIVERID_EVENT);
    if (status < 0)
        return status;
    // The list's element is had before anything is written: a block whose commands were
    // emitted is always recorded.
    const uint32_t index = newElement(pServer->pSignatureList, sizeof(HWM_SIGNATURE_ELEMENT_EXC));
    if (index == UTIL_ARRAYLIST_NONE) {
        hwmAllocPoolDelete_exc(pServer, pServer->pSignaturePool, chunk, entry);
        return kOutOfMemory;
    }
    DUZ2CommandSpace space(pServer, ppCursor, 0);
    putSignatureSamples(pServer, types, chunk, entry, space);
    // Applies to a request for exactly 3D; one that adds other type bits gets no fences or waits,
    // nor does a server whose kernelFlag is set.
    if (types == HW_SIG_3D && !pServer->pHWInfo->kernelFlag) {
        HWM_SYNC_DIRECTINFO_EXC a = sendFence(pServer, W_CSP_ILA_MXU, space);
        HWM_SYNC_DIRECTINFO_EXC b = sendFence(pServer, W_CSP_SP_SLICE_TOP_MXU, space);
        waitForCounters(pServer, a, b, space);
    }
    auto *element =
        static_cast<HWM_SIGNATURE_ELEMENT_EXC *>(utlArrayListGetAt(pServer->pSignatureList, index));
    element->chunk = chunk;
    element->entry = entry;
    utlArrayListAdd(pServer->pSignatureList, index, 1);
    space.release();
    return 0;
}

// A caller that is already writing commands passes its cursor and must have room for the flush and
// the samples; otherwise space is reserved here. The status of the signature is not passed on, so
// one that failed simply has no line in the dump.
void hwmIssue3dSignature_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    // Mode 2 works on demand. The request flag is consumed before the attempt, so setting it once
    // leads to one attempt, whether or not that succeeds. In the other modes each call goes ahead.
    if (pServer->options.KQGDW_SignatureMode == 2) {
        if (!pServer->pending3DSignature)
            return;
        pServer->pending3DSignature = 0;
    }
    if (ppCursor) {
        hwmFlushPipe_exc(pServer, ppCursor);
        hwmIssueSignature_exc(pServer, HW_SIG_3D, ppCursor);
        return;
    }
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    // Addresses are reserved at one per table row. That is an upper bound for the samples, since a
    // 3D request emits none for the unsampled row and the VIDEO row.
    DUZ2CommandSpace space(pServer, nullptr, kSignatureOwnDwords, HWM_SIG_ROW_COUNT,
                           HWM_SIG_ROW_COUNT);
    if (space.granted()) {
        hwmFlushPipe_exc(pServer, space.cursor());
        hwmIssueSignature_exc(pServer, HW_SIG_3D, space.cursor());
        space.release();
    }
    // Reached whether or not space was granted, so the content kind does not stay at KIND1 after a
    // failure.
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
}

// Consumes the list: afterwards the blocks are back in the pool and the next signature starts a
// new list. The file name is fixed, so a later dump replaces the file and numbers its lines from 0
// again.
void hwmDumpSignature_exc(DUZ2Server_exc *pServer)
{
    if (!pServer->pSignatureList)
        return;
    submitPending(pServer);
    const std::string path = dumpPath(pServer, "DUMP\\SIG.CSV");
    const std::vector<SignatureColumn> columns = signatureColumns(sliceCount(pServer));
    std::string header = "Num,";
    for (const SignatureColumn &column : columns)
        header += column.name + ",";
    startDumpFile(path, header + "\r\n");
    int number = 0;
    releaseList<HWM_SIGNATURE_ELEMENT_EXC>(
        pServer->pSignatureList, [&](const HWM_SIGNATURE_ELEMENT_EXC &element) {
            // The line is read from the block's memory, so it has to be written before the block
            // goes back to the pool.
            writeSignatureLine(pServer, path, number++, columns, element);
            freeSignatureBlock(pServer, element);
        });
}

// Opens the measurement of one draw. There is a single bridgeEntry, so EndBridgeTimeStamp has to
// close it before the next Begin overwrites the chunk and entry of its block. The count serves
// only for the triangle column.
int BeginBridgeTimeStamp(DUZ2Server_exc *pServer, uint32_t type, uint32_t count, uint32_t **ppCursor)
{
    if (type >= HWM_BRIDGE_TYPE_COUNT || !hasCursor(ppCursor))
        return kInvalidArgument;
    HWM_ALLOCPOOL_EXC *pool = pServer->pCounterPool;
    HWM_BRIDGE_ENTRY_EXC &e = pServer->bridgeEntry;
    int status = hwmAllocPoolNew_exc(pServer, pool, &e.chunk, &e.entry, MM_DRIVERID_EVENT);
    if (status < 0)
        return status;
    uint32_t *block = nullptr;
    status = hwmAllocPoolGetData_exc(pServer, pool, e.chunk, e.entry, &block);
    if (!block) {
        freeBridgeBlock(pServer, e);
        // Getting no pointer is a failure even if the status is not negative. Returning that
        // status unchanged would tell the caller that the entry is open.
        return status < 0 ? status : kOutOfMemory;
    }
    const uint32_t halfBytes = counterDwords(pServer) * 4;
    // Clears both halves, so a counter that is not sampled yields 0 - 0 rather than the difference
    // of leftovers from the block's former use. Each entry of the counter pool must therefore hold
    // two halves.
    std::memset(block, 0, 2 * size_t{halfBytes});
    hwmAllocPoolReleaseData_exc(pServer, pool, e.chunk, e.entry, &block);

    DUZ2CommandSpace space(pServer, ppCursor, 0);
    putMaskedWrite(space, kClockModeWrite, clockMode(pServer) * 2, kClockModeMask);
    hwmFlushPipe_exc(pServer, space.cursor());
    putCounterSamples(pServer, e, 0, kSliceSamplesAt, space);
    // The begin stamp comes after the begin counters, and End writes its stamp before the end
    // counters. The time spent on sampling thus stays outside the measured span.
    putTimeStamp(pServer, e, halfBytes - kTimeStampBytes, space);
    space.release();

    e.frame = pServer->frameNumber;
    e.draw = pServer->drawNumber;
    e.type = type;
    e.triangles = CalculateTriangleCnt(type, count);
    // Each number is kept in one byte, so just its low 8 bits reach the file: 300 would be shown
    // as 44.
    for (uint32_t i = 0; i < 3; ++i)
        e.shaderNumbers[i] = static_cast<uint8_t>(pServer->shaderNumbers[i]);
    // Set last, so that a Begin which returned early on an error does not mark the entry as open.
    pServer->bridgeEntryOpen = 1;
    return 0;
}

// Returns without effect when no entry is open. Clearing the flag right away keeps a second End
// from recording the same block again; a call without a usable cursor returns before that and
// leaves the entry open.
void EndBridgeTimeStamp(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    if (!pServer->bridgeEntryOpen || !hasCursor(ppCursor))
        return;
    pServer->bridgeEntryOpen = 0;
    const HWM_BRIDGE_ENTRY_EXC &e = pServer->bridgeEntry;
    const uint32_t halfBytes = counterDwords(pServer) * 4;
    DUZ2CommandSpace space(pServer, ppCursor, 0);
    // Goes ahead of the end stamp, so that work still in the pipe is counted towards this draw.
    hwmFlushPipe_exc(pServer, space.cursor());
    putTimeStamp(pServer, e, halfBytes, space);
    putCounterSamples(pServer, e, halfBytes + kTimeStampBytes,
                      halfBytes + kTimeStampBytes + kSliceSamplesAt, space);
    space.release();

    const uint32_t index = newElement(pServer->pBridgeList, sizeof(HWM_BRIDGE_ELEMENT_EXC));
    if (index == UTIL_ARRAYLIST_NONE) {
        freeBridgeBlock(pServer, e);
        return;
    }
    static_cast<HWM_BRIDGE_ELEMENT_EXC *>(utlArrayListGetAt(pServer->pBridgeList, index))->entry = e;
    utlArrayListAdd(pServer->pBridgeList, index, 1);
    // Advances only for an entry that made it into the list, so a lost one leaves no gap in the
    // DrawNum column. It also means that a lost draw 0 passes its number, and with it the writing
    // of the header, to the next draw.
    ++pServer->drawNumber;
}

void DumpBridgeTimeStampList(DUZ2Server_exc *pServer)
{
    if (!pServer->pBridgeList)
        return;
    submitPending(pServer);
    char name[32];
    // Named after the frame that is current at dump time, while each line carries the frame in
    // which its draw began. Frame 7 gives BRIDGE0007.CSV; numbers above 9999 just make the name
    // longer.
    snprintf(name, sizeof(name), "DUMP\\BRIDGE%04d.CSV", static_cast<int>(pServer->frameNumber));
    const std::string path = dumpPath(pServer, name);
    releaseList<HWM_BRIDGE_ELEMENT_EXC>(pServer->pBridgeList, [&](const HWM_BRIDGE_ELEMENT_EXC &element) {
        writeBridgeEntry(pServer, path, element.entry);
        freeBridgeBlock(pServer, element.entry);
    });
}

// Turns a vertex or index count into primitives, with the type read as a position in
// BridgeTimeStamp_type. Six vertices make 3 lines as a line list, 5 as a line strip, 2 triangles
// as a triangle list and 4 as a triangle strip or fan.
uint32_t CalculateTriangleCnt(uint32_t type, uint32_t count)
{
    if (DUZ2IsOneOf(type, {2, 9, 16, 23}))
        return count / 2;
    if (DUZ2IsOneOf(type, {3, 10, 17, 24}))
        return count - 1;
    if (DUZ2IsOneOf(type, {4, 11, 18, 25}))
        return count / 3;
    if (DUZ2IsOneOf(type, {5, 6, 12, 13, 19, 20, 26, 27}))
        return count - 2;
    // Clears, presents, DrawAuto and dispatches count as one. The types that remain, point lists
    // and draws whose name states no topology, return the count unchanged.
    if ((type >= 28 && type <= 36) || type > 40)
        return 1;
    return count;
}

// Fills in the mode, the chunk and the entry, nothing else. The caller has to supply pData before
// fetching, and the mode reaches the hardware only with a later hwmCounterDump_exc.
int hwmCreateCounter_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter, HWM_ILAMODE_EXC mode)
{
    pCounter->mode = mode;
    return hwmAllocPoolNew_exc(pServer, pServer->pCounterPool, &pCounter->chunk, &pCounter->entry,
                               MM_DRIVERID_EVENT);
}

// Gives back the pool block only; the structure and the buffer behind pData remain the caller's to
// free.
int hwmDestoryCounter_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter)
{
    return hwmAllocPoolDelete_exc(pServer, pServer->pCounterPool, pCounter->chunk, pCounter->entry);
}

// Takes one set of samples at the start of the block, unlike a bridge entry with its two halves,
// and emits no fences or waits of its own. The caller thus gets raw counter values and has to form
// differences from two dumps.
int hwmCounterDump_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter, uint32_t **ppCursor)
{
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, ppCursor, kCounterDumpDwords, kCounterAddresses, kCounterAddresses);
    if (space.granted()) {
        const HWM_ILAMODE_EXC mode = pCounter->mode & HWM_ILAMODE_MASK;
        // The low bits of counterDumpMask remember the mode last set here, so the register writes
        // and the cache flush are emitted only on a change. The other bits of the byte are
        // preserved.
        if (mode != (pServer->counterDumpMask & HWM_ILAMODE_MASK)) {
            hwmiCounterConfig_exc(pServer, mode, space.cursor());
            pServer->counterDumpMask =
                static_cast<uint8_t>((pServer->counterDumpMask & ~HWM_ILAMODE_MASK) | mode);
        }
        hwmFlushPipe_exc(pServer, space.cursor());
        HWM_ALLOCPOOL_EXC *pool = pServer->pCounterPool;
        putSample(pServer, pool, kClockSample, pCounter->chunk, pCounter->entry, 0, space);
        putSample(pServer, pool, kSliceSample, pCounter->chunk, pCounter->entry, kSliceSamplesAt, space);
        // New samples have been requested, which makes the copy in pData outdated. Clearing the
        // flag makes the next hwmCounterGetData_exc read the block again.
        pCounter->fetched = 0;
        space.release();
    }
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    // Relies on granted() still giving its answer after release().
    return space.granted() ? 0 : kNoSpace;
}

// Copies the result of a dump once; further calls return 0 and leave pData alone until another
// hwmCounterDump_exc clears the flag. There is no submitPending here, unlike in the CSV dumps.
int hwmCounterGetData_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter)
{
    if (pCounter->fetched)
        return 0;
    if (!pCounter->pData)
        return kInvalidArgument;
    HWM_ALLOCPOOL_EXC *pool = pServer->pCounterPool;
    uint32_t *block = nullptr;
    const int status = hwmAllocPoolGetData_exc(pServer, pool, pCounter->chunk, pCounter->entry, &block);
    if (!block)
        return status < 0 ? status : kOutOfMemory;
    // The buffer behind pData must hold the dwords of one half, although the pool's blocks are
    // twice that long.
    std::memcpy(pCounter->pData, block, counterDwords(pServer) * sizeof(uint32_t));
    const int released = hwmAllocPoolReleaseData_exc(pServer, pool, pCounter->chunk, pCounter->entry, &block);
    // Marked as fetched only once the block was released without error; otherwise the next call
    // maps and copies it again.
    if (released >= 0)
        pCounter->fetched = 1;
    return released;
}

// Sets the same mode number for clock and slices, whereas the bridge columns go by two separate
// option fields. Mode 3 is written as 6 under mask 14 and as 96 under mask 224.
int hwmiCounterConfig_exc(DUZ2Server_exc *pServer, HWM_ILAMODE_EXC mode, uint32_t **ppCursor)
{
    DUZ2CommandSpace space(pServer, ppCursor, kCounterConfigDwords);
    if (!space.granted())
        return kNoSpace;
    putMaskedWrite(space, kClockModeWrite, mode * 2, kClockModeMask);
    putMaskedWrite(space, kSliceModeWrite, mode * 32, kSliceModeMask);
    hwmFlushInvalidateCache_exc(pServer, 31, 0, space.cursor());
    space.release();
    return 0;
}

// Drops what was recorded without writing a file. Both pools have to exist still, because the
// blocks are returned to them; a list that was not created is skipped.
void hwmiReleaseCounterLists_exc(DUZ2Server_exc *pServer)
{
    releaseList<HWM_SIGNATURE_ELEMENT_EXC>(
        pServer->pSignatureList,
        [&](const HWM_SIGNATURE_ELEMENT_EXC &element) { freeSignatureBlock(pServer, element); });
    releaseList<HWM_BRIDGE_ELEMENT_EXC>(
        pServer->pBridgeList,
        [&](const HWM_BRIDGE_ELEMENT_EXC &element) { freeBridgeBlock(pServer, element.entry); });
}
