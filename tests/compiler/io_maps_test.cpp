/*
 * Checks the maps that record which slots and channels a shader stage uses or declares, and the
 * locations assigned to them. The tests mark entries with set(), then either query the map or run
 * the static input or output mapping and compare the locations. A mapped slot takes four
 * consecutive locations, one per channel, even if a single channel is used; stage, interface level
 * and target decide which slots count and in what order. The mapping can also mark further
 * channels as used, so cases that must not see each other's marks clear the maps through shader().
 */
#include "compiler/ir/io_maps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

using namespace kqgtest;  // the shader versions


class IoMapsTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override { shader(VS30); }

    // The version must be stored before the clear, because the clear depends on it: the
    // patch-constant map is emptied for a hull shader but left alone for a domain shader.
    void shader(uint32_t version) {
        info()->shaderVersion = version;
        scmClearIoMappings_exc(info());
    }

    // Flags accumulate over calls, but usage and index are overwritten each time, so a second call
    // for the same entry without a usage sets it back to SCM_USAGE_NONE.
    static void set(INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t channel, uint32_t flags,
                    uint32_t usage = SCM_USAGE_NONE, uint32_t usageIndex = 0) {
        IO_MAP_ENTRY_EXC& entry = map.entries[slot][channel];
        entry.laneFlags |= flags;
        entry.usage = usage;
        entry.usageIndex = usageIndex;
    }

    // Channel 0's location of each slot (its first location).
    static std::vector<uint32_t> firstLocations(const INPUT_MAPPING_EXC& map, std::vector<uint32_t> slots) {
        // The by-value list is reused for the result: each slot number is replaced by its
        // location, so the answers come back in the order the slots were asked for.
        for (uint32_t& slot : slots) {
            slot = map.entries[slot][0].location;
        }
        return slots;
    }

    INPUT_MAPPING_EXC& inputs() { return info()->inputMap; }
    INPUT_MAPPING_EXC& outputs() { return info()->outputMap; }
};

TEST_F(IoMapsTest, ClearingEmptiesTheMapsOfTheStage) {
    for (uint32_t version : {HS50, DS50}) {
        SCOPED_TRACE(version);
        // Filling with ones shows exactly which bits the clear touches. Lane flags end as
        // 0xFFFFFFF0 in the inputs and outputs, but as 0xFFFFFFF4 in a hull shader's patch
        // constants, where bit 2 survives.
        std::memset(&inputs(), 0xFF, sizeof inputs());
        std::memset(&outputs(), 0xFF, sizeof outputs());
        std::memset(&info()->patchConstMap, 0xFF, sizeof info()->patchConstMap);
        info()->shaderVersion = version;
        scmClearIoMappings_exc(info());

        // A low bound above the high bound is an empty range, so a cleared map has no indexed
        // slots. 37 is one past the last slot, 36.
        EXPECT_EQ(inputs().rangeLow, 37u);
        EXPECT_EQ(inputs().rangeHigh, 0u);
        EXPECT_EQ(inputs().slotCount, 0u);
        EXPECT_EQ(outputs().rangeLow, 32u);
        for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
            for (uint32_t c = 0; c < 4; ++c) {
                const IO_MAP_ENTRY_EXC& in = inputs().entries[slot][c];
                ASSERT_EQ(in.laneFlags, 0xFFFFFFF0u) << "bits 0 to 3 cleared, the rest kept";
                ASSERT_EQ(in.usage, SCM_USAGE_NONE);
                ASSERT_EQ(in.nodeLists[0], nullptr);
                ASSERT_EQ(in.nodeLists[1], nullptr);
                ASSERT_EQ(in.interpolation, 0u);
                const IO_MAP_ENTRY_EXC& out = outputs().entries[slot][c];
                ASSERT_EQ(out.laneFlags, 0xFFFFFFF0u);
                ASSERT_EQ(out.usage, SCM_USAGE_NONE);
                ASSERT_EQ(out.location, SCM_IO_NO_LOCATION);
                const IO_MAP_ENTRY_EXC& patch = info()->patchConstMap.entries[slot][c];
                if (version == HS50) {
                    ASSERT_EQ(patch.laneFlags, 0xFFFFFFF4u) << "bits 0, 1 and 3 cleared";
                    ASSERT_EQ(patch.usage, SCM_USAGE_NONE);
                } else {
                    ASSERT_EQ(patch.laneFlags, 0xFFFFFFFFu) << "only hull shaders have patch constants to clear";
                }
            }
        }
    }
}

TEST_F(IoMapsTest, QueriesOfAnEmptyMapFindNothingAndLeaveTheCursor) {
    uint32_t slot = 5;
    uint32_t channel = 2;
    EXPECT_EQ(scmGetNextIoUsed_exc(&inputs(), &slot), 0);
    EXPECT_EQ(scmGetNextIoDeclared_exc(&inputs(), &slot), 0);
    EXPECT_EQ(slot, 5u);
    EXPECT_EQ(scmGetMaxIoUsed_exc(&inputs(), &slot, &channel), 0);
    EXPECT_EQ(scmGetMaxIoDeclared_exc(&inputs(), &slot, &channel), 0);
    EXPECT_EQ(scmFindGroupAttribute_exc(&inputs(), &slot, &channel, SCM_USAGE_ANY, SCM_USAGE_ANY), 0);
    EXPECT_EQ(slot, 5u);
    EXPECT_EQ(channel, 2u);
}

TEST_F(IoMapsTest, UsedAndDeclaredSlots) {
    set(inputs(), 3, 1, SCM_IO_DECLARED);
    set(inputs(), 7, 2, SCM_IO_USED);
    set(inputs(), 7, 0, SCM_IO_USED | SCM_IO_DECLARED);
    set(inputs(), 36, 3, SCM_IO_DECLARED);
    uint32_t slot = 0;
    EXPECT_EQ(scmGetNextIoUsed_exc(&inputs(), &slot), 1);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(scmGetNextIoUsed_exc(&inputs(), &slot), 1) << "the given slot counts";
    EXPECT_EQ(slot, 7u);
    // Since the search includes the slot it is given, a caller walking the map must step past each
    // hit itself, or it gets the same slot again.
    slot = 8;
    EXPECT_EQ(scmGetNextIoUsed_exc(&inputs(), &slot), 0);
    slot = 0;
    EXPECT_EQ(scmGetNextIoDeclared_exc(&inputs(), &slot), 1);
    EXPECT_EQ(slot, 3u);
    slot = 40;
    EXPECT_EQ(scmGetNextIoDeclared_exc(&inputs(), &slot), 0);

    uint32_t channel = 0;
    EXPECT_EQ(scmGetMaxIoUsed_exc(&inputs(), &slot, &channel), 1);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(channel, 2u);
    EXPECT_EQ(scmGetMaxIoDeclared_exc(&inputs(), &slot, &channel), 1);
    EXPECT_EQ(slot, 36u);
    EXPECT_EQ(channel, 3u);
}

TEST_F(IoMapsTest, UsageChecksLookAtUsedChannelsOnly) {
    set(inputs(), 2, 1, SCM_IO_DECLARED, SCM_USAGE_COLOR);
    set(inputs(), 2, 2, SCM_IO_USED | SCM_IO_KIND_MARK, SCM_USAGE_COLOR);
    set(inputs(), 2, 3, SCM_IO_USED, SCM_USAGE_FOG);
    // Channel 1 has the colour usage but is merely declared, so the search must pass over it and
    // report channel 2. The starting 9 is no valid channel and shows that the result was written.
    uint32_t channel = 9;
    EXPECT_EQ(scmCheckForUsage_exc(&inputs(), 2, SCM_USAGE_COLOR, &channel), 1);
    EXPECT_EQ(channel, 2u);
    EXPECT_EQ(scmCheckForUsage_exc(&inputs(), 2, SCM_USAGE_TEXCOORD, &channel), 0);
    EXPECT_EQ(scmCheckForUsage_exc(&inputs(), 37, SCM_USAGE_COLOR, &channel), 0);

    struct Case {
        uint32_t usage, kindMark;
        int found;
    };
    // The kind mark must match as well as the usage: colour is found with 1 through channel 2 and
    // fog with 0 through channel 3. SCM_USAGE_ANY lifts the condition on the usage.
    const Case cases[] = {{SCM_USAGE_COLOR, 1, 1}, {SCM_USAGE_COLOR, 0, 0}, {SCM_USAGE_FOG, 0, 1},
                          {SCM_USAGE_FOG, 1, 0},   {SCM_USAGE_ANY, 0, 1},   {SCM_USAGE_TEXCOORD, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(scmCheckInputUsage_exc(&inputs(), 2, c.usage, c.kindMark), c.found) << c.usage << " " << c.kindMark;
    }
    EXPECT_EQ(scmCheckInputUsage_exc(&inputs(), 1000, SCM_USAGE_ANY, 0), 0);
}

TEST_F(IoMapsTest, GroupAttributesAreFoundFromTheGivenEntryOn) {
    set(inputs(), 1, 2, SCM_IO_USED, SCM_USAGE_TEXCOORD, 0);
    set(inputs(), 2, 0, SCM_IO_DECLARED, SCM_USAGE_TEXCOORD, 0);  // not used
    set(inputs(), 3, 0, SCM_IO_USED, SCM_USAGE_TEXCOORD, 1);
    set(inputs(), 4, 1, SCM_IO_USED | SCM_IO_KIND_MARK, SCM_USAGE_COLOR, 0);
    set(inputs(), 36, 3, SCM_IO_USED, SCM_USAGE_TEXCOORD, 5);
    struct Case {
        const char* what;
        uint32_t slot, channel, usage, usageIndex;
        int found;
        uint32_t foundSlot, foundChannel;
    };
    // Slot and channel are both the start and the result, and a miss leaves them unchanged.
    // Starting at slot 1, channel 4 carries over to slot 2, whose entry is declared but not used,
    // so the hit is slot 3, channel 0. The same carry from slot 0xFFFFFFFF would wrap to slot 0 in
    // 32 bits and wrongly find slot 1. The interpolated search passes the unmarked entries and
    // stops at the one with the kind mark.
    const Case cases[] = {
        {"any texture coordinate", 0, 0, SCM_USAGE_TEXCOORD, SCM_USAGE_ANY, 1, 1, 2},
        {"the start entry counts", 1, 2, SCM_USAGE_TEXCOORD, SCM_USAGE_ANY, 1, 1, 2},
        {"past it", 1, 3, SCM_USAGE_TEXCOORD, SCM_USAGE_ANY, 1, 3, 0},
        {"a channel above 3 starts the next slot", 1, 4, SCM_USAGE_TEXCOORD, SCM_USAGE_ANY, 1, 3, 0},
        {"texture coordinate 1", 0, 0, SCM_USAGE_TEXCOORD, 1, 1, 3, 0},
        {"any usage of index 5", 0, 0, SCM_USAGE_ANY, 5, 1, 36, 3},
        {"any interpolated entry", 0, 0, SCM_USAGE_INTERPOLATED, SCM_USAGE_ANY, 1, 4, 1},
        {"the last entry", 36, 3, SCM_USAGE_TEXCOORD, 5, 1, 36, 3},
        {"channel 4 of slot 36", 36, 4, SCM_USAGE_ANY, 5, 0, 36, 4},
        {"slot 37", 37, 0, SCM_USAGE_ANY, 5, 0, 37, 0},
        {"a huge slot does not wrap", 0xFFFFFFFF, 4, SCM_USAGE_TEXCOORD, SCM_USAGE_ANY, 0, 0xFFFFFFFF, 4},
        {"colour 1", 0, 0, SCM_USAGE_COLOR, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t slot = c.slot;
        uint32_t channel = c.channel;
        EXPECT_EQ(scmFindGroupAttribute_exc(&inputs(), &slot, &channel, c.usage, c.usageIndex), c.found) << c.what;
        EXPECT_EQ(slot, c.foundSlot) << c.what;
        EXPECT_EQ(channel, c.foundChannel) << c.what;
    }
}

TEST_F(IoMapsTest, VertexInputsTakeLocationsInSlotOrder) {
    for (uint32_t slot : {0u, 3u, 5u}) {
        set(inputs(), slot, 2, SCM_IO_USED);
    }
    scmStaticInputMapping_exc(info());
    // Unused slots leave no gap: 0, 3 and 5 are packed to 0, 4 and 8. Channel 3 of slot 3 gets 4 +
    // 3 = 7 although only channel 2 is used.
    EXPECT_EQ(firstLocations(inputs(), {0, 3, 5}), (std::vector<uint32_t>{0, 4, 8}));
    EXPECT_EQ(inputs().entries[3][3].location, 7u);
    EXPECT_EQ(inputs().locationCount, 12u);
    EXPECT_EQ(inputs().locationCountAligned, 12u);

    context_.targetId = 17;
    scmStaticInputMapping_exc(info());
    // Slot 5 is the last one used, so slots 0 to 5 count: 6 * 4 = 24 instead of 3 * 4 = 12.
    EXPECT_EQ(inputs().locationCount, 24u) << "that target counts up to the last used slot";
}

TEST_F(IoMapsTest, InputsDeclaredBeyondTheUsedOnesAreLoaded) {
    struct Case {
        uint32_t version, headerFlags, slot2Mask;
    };
    // Slot 1 is the last used slot and slot 4 the last declared, so slot 2 lies in the stretch
    // that the header flag adds. The last two cases show that nothing is added without the flag,
    // nor for VS20 with it.
    const Case cases[] = {{VS30, SCM_HDR_INPUTS_BEYOND_USED, 0xF},  // vertex shaders: every channel
                          {PS30, SCM_HDR_INPUTS_BEYOND_USED, 0x1},  // others: the declared ones
                          {VS30, 0, 0x0},
                          {VS20, SCM_HDR_INPUTS_BEYOND_USED, 0x0}};
    for (const Case& c : cases) {
        shader(c.version);
        info()->headerFlags = c.headerFlags;
        set(inputs(), 1, 0, SCM_IO_USED | SCM_IO_DECLARED);
        set(inputs(), 2, 0, SCM_IO_DECLARED);
        set(inputs(), 4, 3, SCM_IO_DECLARED);
        scmStaticInputMapping_exc(info());
        uint32_t mask = 0;
        for (uint32_t channel = 0; channel < 4; ++channel) {
            // Gathers one bit per channel, which relies on SCM_IO_USED being bit 0; channel 0
            // alone gives 0x1 and all four give 0xF.
            mask |= (inputs().entries[2][channel].laneFlags & SCM_IO_USED) << channel;
        }
        EXPECT_EQ(mask, c.slot2Mask) << std::hex << c.version << " " << c.headerFlags;
        EXPECT_EQ(inputs().entries[0][0].laneFlags & SCM_IO_USED, 0u) << "below the first declared slot";
    }
}

TEST_F(IoMapsTest, GeometryInputsByInterfaceLevel) {
    shader(GS40);
    set(inputs(), 1, 0, SCM_IO_USED);
    set(inputs(), 4, 0, SCM_IO_USED);
    context_.interfaceLevel = 11;
    scmStaticInputMapping_exc(info());
    EXPECT_EQ(firstLocations(inputs(), {1, 4}), (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(inputs().locationCount, 8u);

    context_.interfaceLevel = 12;
    scmStaticInputMapping_exc(info());
    // At level 12 a location follows from the slot number, 1 * 4 = 4 and 4 * 4 = 16, and the count
    // runs to the end of slot 4, which is 20. Level 11 packed the same slots to 0 and 4.
    EXPECT_EQ(firstLocations(inputs(), {1, 4}), (std::vector<uint32_t>{4, 16}));
    EXPECT_EQ(inputs().locationCount, 20u);
    EXPECT_EQ(info()->compileFlags & SCM_COMPILE_DUMMY_GS_INPUT, 0);

    // Clears the two inputs while the interface level stays at 12, so the dummy-input request can
    // only come from the map being empty.
    shader(GS40);
    scmStaticInputMapping_exc(info());
    EXPECT_EQ(inputs().locationCount, 0u);
    EXPECT_EQ(info()->compileFlags & SCM_COMPILE_DUMMY_GS_INPUT, SCM_COMPILE_DUMMY_GS_INPUT)
        << "a geometry shader without inputs asks for the dummy input";
}

TEST_F(IoMapsTest, DomainPatchConstantsFollowTheInputs) {
    shader(DS50);
    set(inputs(), 0, 0, SCM_IO_USED);
    set(inputs(), 2, 1, SCM_IO_USED);
    set(info()->patchConstMap, 1, 0, SCM_IO_USED);
    set(info()->patchConstMap, 5, 3, SCM_IO_USED);
    scmStaticInputMapping_exc(info());
    EXPECT_EQ(firstLocations(inputs(), {0, 2}), (std::vector<uint32_t>{0, 4}));
    // The patch constants continue where the inputs stop: two input slots fill 0 to 7, so the
    // first patch constant gets 8. The input map's count covers both maps, 4 * 4 = 16.
    EXPECT_EQ(firstLocations(info()->patchConstMap, {1, 5}), (std::vector<uint32_t>{8, 12}));
    EXPECT_EQ(inputs().locationCount, 16u);
}

TEST_F(IoMapsTest, PixelInputsPlaceTheFrontFaceLast) {
    shader(PS40);
    set(inputs(), 0, 0, SCM_IO_USED, SCM_USAGE_POSITION);
    set(inputs(), 1, 0, SCM_IO_USED, SCM_USAGE_FRONT_FACE);
    set(inputs(), 2, 1, SCM_IO_USED, SCM_USAGE_TEXCOORD);
    set(inputs(), 3, 0, SCM_IO_USED, SCM_USAGE_PRIMITIVE_ID);
    set(inputs(), 4, 3, SCM_IO_USED, SCM_USAGE_COLOR);
    set(inputs(), 5, 0, SCM_IO_USED | SCM_IO_KIND_MARK, SCM_USAGE_POSITION_Z);
    set(inputs(), 6, 0, SCM_IO_USED, SCM_USAGE_POSITION_Z);  // without the kind mark: ordinary
    set(inputs(), 32, 0, SCM_IO_USED | SCM_IO_KIND_MARK, SCM_USAGE_POSITION_W);
    set(inputs(), 33, 3, SCM_IO_USED | SCM_IO_KIND_MARK, SCM_USAGE_POSITION_Z);  // w alone does not count
    // A marker value: slot 33 must get no location, and the 99 would be overwritten if it did.
    inputs().entries[33][0].location = 99;
    scmStaticInputMapping_exc(info());
    // Ordinary slots 2, 4, 6; then position, primitive id and the marked z in slot order;
    // then slot 32; the front face alone in the fourth location of the last group.
    EXPECT_EQ(firstLocations(inputs(), {2, 4, 6, 0, 3, 5, 32}), (std::vector<uint32_t>{0, 4, 8, 12, 16, 20, 24}));
    // The seven slots above fill locations 0 to 27. The last group starts at 28, so its fourth
    // location is 28 + 3 = 31, and the count takes in the whole group.
    EXPECT_EQ(inputs().entries[1][0].location, 31u);
    EXPECT_EQ(inputs().entries[33][0].location, 99u);
    EXPECT_EQ(inputs().locationCount, 32u);
    EXPECT_EQ(inputs().locationCountAligned, 32u);
}

TEST_F(IoMapsTest, OutputsTakeLocationsAfterAVertexShadersInputs) {
    set(inputs(), 1, 0, SCM_IO_DECLARED);
    set(inputs(), 3, 2, SCM_IO_DECLARED);
    set(outputs(), 0, 0, SCM_IO_USED);
    set(outputs(), 2, 3, SCM_IO_USED);
    // Both bounds are inclusive. Slots 5 and 6 have no entry marked by hand, so the mapping itself
    // must mark all their channels used before it assigns locations.
    outputs().rangeLow = 5;
    outputs().rangeHigh = 6;
    scmStaticOutputMapping_exc(info(), 0);
    for (uint32_t channel = 0; channel < 4; ++channel) {
        EXPECT_NE(outputs().entries[6][channel].laneFlags & SCM_IO_USED, 0u) << "the declared index range is used";
    }
    // The outputs start at 12 although just two input slots are declared, so the base is not
    // simply four per declared slot. The count below is the outputs' own, 4 * 4 = 16, without that
    // base.
    EXPECT_EQ(firstLocations(outputs(), {0, 2, 5, 6}), (std::vector<uint32_t>{12, 16, 20, 24}));
    EXPECT_EQ(outputs().entries[1][0].location, SCM_IO_NO_LOCATION);
    EXPECT_EQ(outputs().locationCount, 16u);

    // Other stages start at 0; a range past the map's end stops at its last slot.
    shader(HS50);
    // Read after the clear in shader() and before the mapping, so that the comparison at the end
    // shows the effect of the mapping alone.
    const uint32_t outputCount = outputs().locationCount;
    set(inputs(), 1, 0, SCM_IO_DECLARED);
    set(info()->patchConstMap, 4, 1, SCM_IO_USED);
    info()->patchConstMap.rangeLow = 35;
    info()->patchConstMap.rangeHigh = 1000;
    scmStaticOutputMapping_exc(info(), 1);
    // With 1 as its second argument the call maps the patch constants instead of the outputs. The
    // declared input in slot 1 does not move their start from 0, and slots 4, 35 and 36 make 3 * 4
    // = 12 locations.
    EXPECT_EQ(firstLocations(info()->patchConstMap, {4, 35, 36}), (std::vector<uint32_t>{0, 4, 8}));
    EXPECT_EQ(info()->patchConstMap.locationCount, 12u);
    EXPECT_EQ(outputs().locationCount, outputCount) << "the output map is left alone";
}

}  // namespace
