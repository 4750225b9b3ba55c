// What both drivers export of the GPU core, with the linkage the project's rule gives each
// name (see support/library_exports.h).
#include <gtest/gtest.h>

#include <vector>

#include "support/library_exports.h"

namespace {

const std::vector<const char *> kExported = {
    // rm_utility: the two tables are variables
    "g_HwFormatTable", "BitCountTable", "f_2_u24", "f_2_u16", "u24_2_f", "u16_2_f",
    "rmFormatHasAlphaChannel_exc", "rmGetChannelMask_exc", "rmGetMaxMipLevels_exc", "rmiGeteBpe",
    "rmCheckDirectFlipSupport", "rmiIsFormatForVideoUse", "rmiCalcResourcePitch_exc",
    "rmiCalcResourceLayout_exc", "rmiCalcResourceLayout_SliceMajor_exc",
    "rmiCalcResource3DTilingLayout_exc", "rmiCalcHeightInTiles_exc", "rmiCalcAddrOffset_exc",
    "rmiCalcTileAddr_exc", "rmiCalc3DTileAddr_exc"};

// Inline helpers of the headers and internal helpers.
const std::vector<const char *> kHidden = {"rmFormatInfo", "rmFormatBits", "rmFlag",
                                           "hwmiTileClass"};

TEST(CoreExportsTest, FunctionsAreExportedWithCxxLinkageTablesAsVariables)
{
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        kqgtest::expectExports(driver, kExported, kHidden);
    }
}

}  // namespace
