/*
 * Holds the strings that turn a shader's numeric codes into the words of a printed listing, and
 * the column positions of those lines. A printing step uses the code as an index, so an entry's
 * position is its meaning and a reorder changes the listings without any error. The header has to
 * be included here, because a const array at namespace scope has internal linkage unless an
 * earlier declaration says extern. A table given fewer strings than its declared size still
 * compiles and ends in null pointers, which ScmTextLine::put would dereference.
 */
#include "compiler/driver/printer_names.h"

// The index is the sum of the mask bits: 11 = 1 + 2 + 8 finds ".xyw".
const char* const xyzw_writemask[16] = {"",    ".x",   ".y",   ".xy",   ".z",  ".xz",  ".yz",  ".xyz",
                                        ".w",  ".xw",  ".yw",  ".xyw",  ".zw", ".xzw", ".yzw", ".xyzw"};
const char* const rgba_writemask[16] = {"",    ".r",   ".g",   ".rg",   ".b",  ".rb",  ".gb",  ".rgb",
                                        ".a",  ".ra",  ".ga",  ".rga",  ".ba", ".rba", ".gba", ".rgba"};
const char* const xyzw_channel[4] = {".x", ".y", ".z", ".w"};
const char* const rgba_channel[4] = {".r", ".g", ".b", ".a"};
const char* const xyzw[4] = {"x", "y", "z", "w"};
const char* const rgba[4] = {"r", "g", "b", "a"};

const char* const szDCLUsage[14] = {"position", "blendweight", "blendindices", "normal",    "psize",
                                    "texcoord", "tangent",     "binormal",     "tessfactor", "positiont",
                                    "color",    "fog",         "depth",        "sample"};

// The tessellation factors run in blocks: 11 to 14 are the quad's edges, 15 and 16 its inside, 17
// to 19 the triangle's edges, 20 its inside, 21 and 22 the line's two factors.
const char* const dx10NameToken[23] = {"undefined",
                                       "position",
                                       "clip_distance",
                                       "cull_distance",
                                       "rt_array_index",
                                       "vp_array_index",
                                       "vertex_id",
                                       "primitive_id",
                                       "instance_id",
                                       "is_front_face",
                                       "sampleIndex",
                                       "finalQuadUeq0EdgeTessFactor",
                                       "finalQuadVeq0EdgeTessFactor",
                                       "finalQuadUeq1EdgeTessFactor",
                                       "finalQuadVeq1EdgeTessFactor",
                                       "finalQuadUInsideTessFactor",
                                       "finalQuadVInsideTessFactor",
                                       "finalTriUeq0EdgeTessFactor",
                                       "finalTriVeq0EdgeTessFactor",
                                       "finalTriWeq0EdgeTessFactor",
                                       "finalTriInsideTessFactor",
                                       "finalLineDetailTessFactor",
                                       "finalLineDensityTessFactor"};
const char* const OGLNameToken[7] = {"pointsize", "clipvertex", "frontcolor", "frontcolor2",
                                     "backcolor", "backcolor2", "pointCoord"};

const char* const dx10ReturnType[8] = {"Float", "Float", "Snorm", "Unorm", "Sint", "Uint", "Uscaled", "Unorm_srgb"};
const char* const dx10ResourceDim[10] = {"unknown",   "Buffer",      "Texture1D",      "Texture2D",
                                         "Texture2DMS", "Texture3D", "TextureCube",    "Texture1DArray",
                                         "Texture2DArray", "Texture2DArrayMS"};
const char* const dx10AccessPattern[2] = {"immediateIndexed", "dynamicIndexed"};
const char* const dx10SamplerMode[3] = {"", "comparison", "mono"};
// Modes 0 and 1 share a name, so a listing can't tell them apart.
const char* const dx10InterpolationMode[8] = {"constant",
                                              "constant",
                                              "linear",
                                              "linear_centroid",
                                              "linear_noperspective",
                                              "linear_noperspective_centroid",
                                              "linear_sample",
                                              "linear_noperspective_sample"};
// Numbers 6 to 9 name no topology; their "?" entries keep the adjacency forms at 10 to 13, the
// Direct3D 10 values.
const char* const dx10PrimTopology[14] = {"?", "pointlist", "linelist", "linestrip", "trianglelist", "trianglestrip",
                                          "?", "?",         "?",        "?",         "linelist_adj", "linestrip_adj",
                                          "trianglelist_adj", "trianglestrip_adj"};
const char* const dx10Primitive[8] = {"?", "point", "line", "triangle", "?", "?", "line_adj", "triangle_adj"};
const char* const dx11TessDomain[4] = {"undefined", "domain_isoline", "domain_tri", "domain_quad"};
const char* const dx11TessPartition[5] = {"undefined", "partitioning_integer", "partitioning_pow2",
                                          "partitioning_fractional_odd", "partitioning_fractional_even"};
const char* const dx11TessOutPrim[5] = {"undefined", "output_point", "output_line", "output_tri_cw",
                                        "output_tri_ccw"};

// Differs from Dst1 at two kinds: 4, unnamed here but "[ADR]" as a destination, and 8, "PC" here
// but unnamed there. The order must stay the same in both, since one numbering of register kinds
// indexes them.
const char* const Src1[19] = {"R",  "R-I", "P",  "??",  "??", "IFWD", "V",  "??",   "PC",  "VOID",
                              "LR", "CC",  "OPB", "BFR", "??", "??",   "HW_R", "HW_P", "SFWD"};
const char* const Dst1[19] = {"R",  "R-I", "P",  "??",  "[ADR]", "IFWD", "V",  "??",   "??",  "VOID",
                              "LR", "CC",  "OPB", "BFR", "??",    "??",   "HW_R", "HW_P", "SFWD"};
const char* const Src[4] = {"R", "CR-I", "P", "NR"};
const char* const Dst[4] = {"R", "R-I", "P", "??"};
const char* const SgvSrc1[3] = {"vtxID", "instID", "vPrim"};
const char* const Shift[2] = {">>", "<<"};
// The order is that of the fixed predicates: putMirPredicate finds the index by dividing a
// register's offset by four.
const char* const SVCC[5] = {"SvccN_", "SvccZ_", "SvccV_", "SvccC_", "Svcc_NAN"};
// The index works as three bits, greater 1, equal 2 and less 4: 3 = 1 + 2 is "_GE", 5 = 1 + 4 is
// "_NE".
const char* const CmpOp[8] = {"_NONE", "_GT", "_EQ", "_GE", "_LT", "_NE", "_LE", "_ALWAYS"};
const char* const PDC_name[8] = {"PDC[0]",  "PDC[1.0]", "PDC[0.5]", "PDC[-1]",
                                 "PDC[+1]", "PDC[2.0]", "PDC[4.0]", "PDC[0.25]"};
// Indexed directly after a mask with 3, without scmPrinterName's check, so the table has to keep
// four entries.
const char* const LPC_name[4] = {"LPC0", "LPC1", "LPC2", "LPC3"};
const char* const ILPC_name[2] = {"CRF[ILPC0]", "CRF[ILPC1]"};
// Names repeat because two numberings share the table: "add" is 0 without a returned value and 9
// with one.
const char* const dx11ReduOp[22] = {"add", "min", "max", "and",  "or",      "xor",      "cmp_st", "umin",
                                    "umax", "add", "min", "max",  "and",     "or",       "xor",    "exch",
                                    "alloc", "consume", "cmp_exch", "umin", "umax", "timestamp"};
// From column 38 the steps are 14 wide up to 94, then 13. Text that already reaches a column gets
// no blank from padTo, so a long field runs into the next.
const uint32_t columnLocs[13] = {3, 13, 38, 52, 66, 80, 94, 107, 120, 133, 146, 159, 172};
