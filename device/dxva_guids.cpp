/*
 * Defines the storage and values of the mode and device identifiers the header declares extern.
 * Two constexpr helpers build the values that share trailing groups from their first group alone,
 * and the rest are written out in full. All are constant-initialised, so other static initialisers
 * can read them whatever the link order. The include also matters for linkage: a namespace-scope
 * const is internal unless an earlier extern declaration makes it external.
 */
#include "device/dxva_guids.h"

namespace {

// The family's own modes share their trailing groups.
constexpr KQG_GUID qilMode(uint64_t first)
{
    // A parameter is not a constant expression, so these braces reject a narrowing conversion: its
    // type must fit the structure's first member.
    return {first, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
}

// Values from this helper differ only in the first group, so a new mode needs a first group not
// yet used here.
constexpr KQG_GUID kqMode(uint64_t first)
{
    return {first, 0xB2D3, 0x4D24, {0xB7, 0x49, 0x49, 0x6E, 0x40, 0xF3, 0x66, 0x76}};
}

}  // namespace

const KQG_GUID DXVADDI_ModeMPEG2_MoComp = {
    0xE6A9F44B, 0x61B0, 0x4563, {0x9E, 0xA4, 0x63, 0xD2, 0xA3, 0xC6, 0xFE, 0x66}};
const KQG_GUID DXVADDI_ModeMPEG2_IDCT = {
    0xBF22AD00, 0x03EA, 0x4690, {0x80, 0x77, 0x47, 0x33, 0x46, 0x20, 0x9B, 0x7E}};
const KQG_GUID DXVADDI_ModeMPEG2_VLD = {
    0xEE27417F, 0x5E28, 0x4E65, {0xBE, 0xEA, 0x1D, 0x26, 0xB5, 0x08, 0xAD, 0xC9}};
// The published H.264, WMV9 and VC-1 modes follow the family's own pattern.
const KQG_GUID DXVADDI_ModeH264_A = qilMode(0x1B81BE64);
const KQG_GUID DXVADDI_ModeH264_C = qilMode(0x1B81BE66);
const KQG_GUID DXVADDI_ModeH264_E = qilMode(0x1B81BE68);
const KQG_GUID DXVADDI_ModeVC1_B = qilMode(0x1B81BEA1);
const KQG_GUID DXVADDI_ModeVC1_C = qilMode(0x1B81BEA2);
const KQG_GUID DXVADDI_ModeVC1_D = qilMode(0x1B81BEA3);
const KQG_GUID DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT = {
    0xD79BE8DA, 0x0CF1, 0x4C81, {0xB8, 0x2A, 0x69, 0xA4, 0xE2, 0x36, 0xF4, 0x3D}};
const KQG_GUID QIL_ModeMPEG4_IDCT = qilMode(0x1B81BE04);
const KQG_GUID QIL_ModeMPEG4_VLD = qilMode(0x1B81BE05);
const KQG_GUID QIL_ModeRawJPG_VLD = qilMode(0x1B81BE06);
const KQG_GUID KQ_ModeAVS_VLD = kqMode(0x78D4488A);
const KQG_GUID KQ_ModeVP8_VLD = kqMode(0x78D4488D);
const KQG_GUID KQ_Encode_H264 = qilMode(0x1B81BE20);
const KQG_GUID DXVADDI_ModeWMV9_B = qilMode(0x1B81BE91);
const KQG_GUID DXVADDI_ModeWMV9_C = qilMode(0x1B81BE94);
// B, D and F take the values between A, C and E, so the six run from 0x1B81BE64 to 0x1B81BE69.
const KQG_GUID DXVADDI_ModeH264_B = qilMode(0x1B81BE65);
const KQG_GUID DXVADDI_ModeH264_D = qilMode(0x1B81BE67);
const KQG_GUID DXVADDI_ModeH264_F = qilMode(0x1B81BE69);
const KQG_GUID DXVA_ModeH264_VLD_Stereo_NoFGT = {
    0xF9AACCBB, 0xC2B6, 0x4CFC, {0x87, 0x79, 0x57, 0x07, 0xB1, 0x76, 0x05, 0x52}};
const KQG_GUID DXVA_ModeH264_VLD_Multiview_NoFGT = {
    0x705B9D82, 0x76CF, 0x49D6, {0xB7, 0xE6, 0xAC, 0x88, 0x72, 0xDB, 0x01, 0x3C}};
// With the two VLD modes above, the kqMode values run without a gap from 0x78D44888 to 0x78D4488D.
const KQG_GUID KQ_ModeAVS_MoComp = kqMode(0x78D44888);
const KQG_GUID KQ_ModeAVS_IDCT = kqMode(0x78D44889);
const KQG_GUID KQ_ModeVP8_MoComp = kqMode(0x78D4488B);
const KQG_GUID KQ_ModeVP8_IDCT = kqMode(0x78D4488C);
// Comparing identifiers cannot separate this from QIL_ModeMPEG4_IDCT, so code must choose between
// them by engine.
const KQG_GUID QIL_CnMMPEG4 = qilMode(0x1B81BE04);
// The published software video-processor device.
const KQG_GUID GUID_MSVPDevice = {
    0x4553D47F, 0xEE7E, 0x4E3F, {0x94, 0x75, 0xDB, 0xF1, 0x37, 0x6C, 0x48, 0x10}};
const KQG_GUID DXVADDI_VideoProcProgressiveDevice = {
    0x5A54A0C9, 0xC7EC, 0x4BD9, {0x8E, 0xDE, 0xF3, 0xC7, 0x5D, 0xC4, 0x39, 0x3B}};
const KQG_GUID DXVADDI_VideoProcBobDevice = {
    0x335AA36E, 0x7884, 0x43A4, {0x9C, 0x91, 0x7F, 0x87, 0xFA, 0xF3, 0xE3, 0x7E}};
const KQG_GUID KQ_DeinterlaceMedianDevice = qilMode(0x1FF8BED1);
// Differs from the median device in one digit, 5 for 8.
const KQG_GUID KQ_VideoAutoTestDevice = qilMode(0x1FF5BED1);
const KQG_GUID DXVADDI_VideoProcKQEncodeDevice = {
    0x0B069B8B, 0x0072, 0x4ECA, {0x99, 0xA0, 0xB5, 0x57, 0x11, 0x65, 0x82, 0xD7}};
