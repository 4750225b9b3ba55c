/*
 * Checks the constant tables that route a numeric opcode to its patch, validate, worker and HIR
 * decode handlers, and the lookups that pick a row from them. One table is indexed by the opcode
 * itself and the extension table by the opcode's distance from its first one. The tests go from
 * structure (which rows carry their own number, no null handler) to samples of exact contents,
 * then to the edges of the ranges each lookup accepts. Handlers are compared by address; only the
 * default ones are run.
 */
#include "compiler/driver/decode_tables.h"

#include <gtest/gtest.h>

#include <map>

#include "compiler/driver/d3d10_declarations.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/scm_instructions_exc.h"
#include "compiler/lowering/texture_operations.h"

namespace {

// True for rows whose opcode field need not equal their index. The last range has no upper end
// because the caller stops at SCM_DECODE_ROWS.
bool isFiller(uint32_t row) {
    return (row >= 49 && row <= 63) || row == 75 || (row >= 97 && row <= 100) || row == 110 ||
           (row >= 116 && row <= 127) || row >= 348;
}

TEST(DecodeTables, RowsCarryTheirOpcodeButTheFillers) {
    for (uint32_t row = 0; row < SCM_DECODE_ROWS; ++row) {
        if (!isFiller(row)) {
            EXPECT_EQ(decode_EXC[row].opcode, row);
        }
        // Checked for fillers too: even a row that stands for no opcode must have all four
        // handlers set.
        EXPECT_NE(decode_EXC[row].pfnPatch, nullptr) << row;
        EXPECT_NE(decode_EXC[row].pfnValidate, nullptr) << row;
        EXPECT_NE(decode_EXC[row].pfnWorker, nullptr) << row;
        EXPECT_NE(decode_EXC[row].pfnDecodeHir, nullptr) << row;
    }
    for (uint32_t row : {49u, 63u, 75u, 97u, 100u, 110u}) {
        EXPECT_EQ(decode_EXC[row].opcode, 0u) << row;
        EXPECT_EQ(decode_EXC[row].pfnValidate, scmFail_exc) << row;
        EXPECT_EQ(decode_EXC[row].pfnWorker, scmFailWorker_exc) << row;
    }
    // These fillers carry a nonzero opcode that differs from their index, so a row's opcode field
    // alone does not tell where the row sits.
    EXPECT_EQ(decode_EXC[116].opcode, 186u);
    EXPECT_EQ(decode_EXC[127].opcode, 186u);
    EXPECT_EQ(decode_EXC[348].opcode, 678u);
    EXPECT_EQ(decode_EXC[349].opcode, 679u);
    for (uint32_t row = 0; row < SCM_DECODE_EXT_ROWS; ++row) {
        EXPECT_EQ(decodeOglExt_EXC[row].opcode, SCM_EXT_OPCODE_FIRST + row);
    }
}

// The telling rows: counts and handlers.
struct TellingRow {
    uint32_t opcode;
    // The rows below are initialized by position, and these share one type with the opcode, so
    // reordering them would compile and silently compare the wrong counts.
    uint32_t dst, flow, src;
    PFN_SCM_PATCH patch;
    PFN_SCM_VALIDATE validate;
    PFN_SCM_WORKER worker;
    PFN_SCM_HIR_DECODER decoder;
};

const TellingRow kTellingRows[] = {
    {1, 1, 0, 1, scmPass_exc, scmMov_exc, scmMovWorker_exc, scmHirWithDst_exc},
    {18, 1, 0, 3, scmLrpPatch_exc, scmLrp_exc, scmLrpWorker_exc, scmHirWithDst_exc},
    {25, 0, 1, 1, scmPass_exc, scmCall_exc, scmCallWorker_exc, scmHirNoDst_exc},
    {31, 0, 0, 0, scmPass_exc, scmDcl_exc, scmDclWorker_exc, scmDclHir_exc},
    {41, 0, 1, 2, scmIfCPatch_exc, scmIfC_exc, scmIfCWorker_exc, scmHirNoDst_exc},
    {81, 0, 0, 0, scmPass_exc, scmDef_exc, scmDefWorker_exc, scmDefHir_exc},
    {104, 0, 0, 0, scmTexlddPatch_exc, scmSwz_exc, scmSwzWorker_exc, scmSwzHir_exc},
    {128, 1, 0, 2, scmPass_exc, scmAdd_exc, scmAddWorker_exc, scmDx10HirPass_exc},
    {159, 0, 1, 1, scmIfCPatch_exc, scmDX10IfC_exc, scmDX10IfCWorker_exc, scmDx10HirPass_exc},
    {181, 0, 0, 0, scmPass_exc, scmCustomData_exc, scmCustomDataWorker_exc, scmDx10HirPass_exc},
    {216, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclResourceWorker_exc, scmDx10DclResourceHir_exc},
    {241, 0, 0, 0, scmPass_exc, scmNop_exc, scmHsDclPhaseWorker_exc, scmDx11HsDclPhase_exc},
    {250, 1, 0, 1, scmDsxPatch_exc, scmDsx_exc, scmDsxWorker_exc, scmDx10HirPass_exc},
    {640, 2, 0, 1, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},
    {675, 2, 0, 3, scmIdivPatch_exc, scmIdiv_exc, scmIdivWorker_exc, scmDx10HirPass_exc},
};

TEST(DecodeTables, TellingRowsNameTheirHandlers) {
    for (const TellingRow& expected : kTellingRows) {
        const DECODE_INSTR_EXC_tag* pRow = scmGetDecoder(expected.opcode);
        // Stops the test at a missing row, since the checks below dereference it.
        ASSERT_NE(pRow, nullptr) << expected.opcode;
        EXPECT_EQ(pRow->opcode, expected.opcode);
        EXPECT_EQ(pRow->dstCount, expected.dst) << expected.opcode;
        EXPECT_EQ(pRow->flow, expected.flow) << expected.opcode;
        EXPECT_EQ(pRow->srcCount, expected.src) << expected.opcode;
        EXPECT_EQ(pRow->pfnPatch, expected.patch) << expected.opcode;
        EXPECT_EQ(pRow->pfnValidate, expected.validate) << expected.opcode;
        EXPECT_EQ(pRow->pfnWorker, expected.worker) << expected.opcode;
        EXPECT_EQ(pRow->pfnDecodeHir, expected.decoder) << expected.opcode;
    }
}

TEST(DecodeTables, D3D9RowsUseTheGenericDecodersAsCounted) {
    std::map<PFN_SCM_HIR_DECODER, uint32_t> uses;
    for (uint32_t row = 0; row <= 115; ++row) {
        ++uses[decode_EXC[row].pfnDecodeHir];
    }
    // The three counts make 110 of the 116 rows; the other six use decoders of their own, such as
    // those of rows 31, 81 and 104 above. A decoder that no row uses would read as 0 here.
    EXPECT_EQ(uses[scmHirWithDst_exc], 76u);
    EXPECT_EQ(uses[scmHirNoDst_exc], 19u);
    EXPECT_EQ(uses[scmHirFail_exc], 15u);
}

TEST(DecodeTables, LookupsRefuseOpcodesWithoutARow) {
    const DECODE_INSTR_EXC_tag* pRow = nullptr;
    EXPECT_EQ(scmGetDecoderEntry_exc(&pRow, 115), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pRow, &decode_EXC[115]);
    // Row 116 exists in the table, yet this lookup ends at 115.
    EXPECT_EQ(scmGetDecoderEntry_exc(&pRow, 116), SCM_STATUS_NO_ROW);
    for (uint32_t opcode : {128u, 349u, 640u, 679u}) {
        EXPECT_EQ(scmGetDX10DecoderEntry_exc(&pRow, opcode), SCM_STATUS_SUCCESS) << opcode;
        EXPECT_EQ(pRow, scmGetDecoder(opcode));
    }
    // Each value lies just outside an accepted range, 128 to 349 or 640 to 679, except 0, which
    // belongs to the other lookup.
    for (uint32_t opcode : {0u, 127u, 350u, 639u, 680u}) {
        EXPECT_EQ(scmGetDX10DecoderEntry_exc(&pRow, opcode), SCM_STATUS_NO_ROW) << opcode;
    }
    // The extension row is the opcode less 640: 678 - 640 = 38. Opcode 348 on the next line still
    // finds row 348 of the main table, although that row's opcode field also says 678.
    EXPECT_EQ(scmGetDecoder(678), &decodeOglExt_EXC[38]);
    EXPECT_EQ(scmGetDecoder(348), &decode_EXC[348]);
    EXPECT_EQ(scmGetDecoder(680), nullptr);
}

TEST(DecodeTables, OperandTypesMapToTheHirTypes) {
    // A sample, not the whole table: 18 to 28 and 32 to 38 are not checked. The entries from 17 on
    // are the operand type plus 47, as in 39 + 47 = 86; the lower ones follow no single offset,
    // and 14 and 15 map in swapped order to 48 and 47.
    const std::map<uint32_t, uint32_t> kTypes = {{0, 0},   {1, 1},   {2, 41},  {3, 42},  {4, 37},  {5, 0},
                                                 {6, 10},  {7, 3},   {8, 43},  {9, 44},  {10, 18}, {11, 45},
                                                 {12, 9},  {13, 46}, {14, 48}, {15, 47}, {16, 0},  {17, 64},
                                                 {29, 76}, {30, 77}, {31, 78}, {39, 86}};
    for (const auto& [operand, hir] : kTypes) {
        EXPECT_EQ(scmConvertDX10TypeToStm[operand], hir) << operand;
    }
}

TEST(DecodeTables, DefaultHandlers) {
    // Handlers return 1 to go on and 0 to fail. The null arguments also require that these
    // defaults never read them.
    EXPECT_EQ(scmPass_exc(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(scmNop_exc(nullptr, nullptr), 1);
    EXPECT_EQ(scmNopWorker_exc(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(scmFail_exc(nullptr, nullptr), 0);
    EXPECT_EQ(scmFailWorker_exc(nullptr, nullptr, nullptr), 0);
}

}  // namespace
