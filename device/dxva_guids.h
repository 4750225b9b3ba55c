// The decode modes a front end may ask a decode device for: the published DXVA decoder
// identifiers and this family's own.
#pragma once

#include "device/d3dddi.h"

extern const KQG_GUID DXVADDI_ModeMPEG2_MoComp;
extern const KQG_GUID DXVADDI_ModeMPEG2_IDCT;
extern const KQG_GUID DXVADDI_ModeMPEG2_VLD;
extern const KQG_GUID DXVADDI_ModeH264_A;
extern const KQG_GUID DXVADDI_ModeH264_C;
extern const KQG_GUID DXVADDI_ModeH264_E;
extern const KQG_GUID DXVADDI_ModeVC1_B;
extern const KQG_GUID DXVADDI_ModeVC1_C;
extern const KQG_GUID DXVADDI_ModeVC1_D;
extern const KQG_GUID DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT;
extern const KQG_GUID QIL_ModeMPEG4_IDCT;
extern const KQG_GUID QIL_ModeMPEG4_VLD;
extern const KQG_GUID QIL_ModeRawJPG_VLD;
extern const KQG_GUID KQ_ModeAVS_VLD;
extern const KQG_GUID KQ_ModeVP8_VLD;
extern const KQG_GUID KQ_Encode_H264;
// The rest of the decode device's modes.
extern const KQG_GUID DXVADDI_ModeWMV9_B;
extern const KQG_GUID DXVADDI_ModeWMV9_C;
extern const KQG_GUID DXVADDI_ModeH264_B;
extern const KQG_GUID DXVADDI_ModeH264_D;
extern const KQG_GUID DXVADDI_ModeH264_F;
extern const KQG_GUID DXVA_ModeH264_VLD_Stereo_NoFGT;
extern const KQG_GUID DXVA_ModeH264_VLD_Multiview_NoFGT;
extern const KQG_GUID KQ_ModeAVS_MoComp;
extern const KQG_GUID KQ_ModeAVS_IDCT;
extern const KQG_GUID KQ_ModeVP8_MoComp;
extern const KQG_GUID KQ_ModeVP8_IDCT;
// The MPEG-4 mode a CnM engine decodes from the bitstream; the same value as
// QIL_ModeMPEG4_IDCT, which the other engine does not decode.
extern const KQG_GUID QIL_CnMMPEG4;
// The video-process devices' modes.
extern const KQG_GUID DXVADDI_VideoProcProgressiveDevice;
extern const KQG_GUID DXVADDI_VideoProcBobDevice;
extern const KQG_GUID KQ_DeinterlaceMedianDevice;
extern const KQG_GUID KQ_VideoAutoTestDevice;
extern const KQG_GUID DXVADDI_VideoProcKQEncodeDevice;
// The video-processor probe: a decode device made with it only exists.
extern const KQG_GUID GUID_MSVPDevice;
