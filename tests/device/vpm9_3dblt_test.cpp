// The 3D engine's video blit over the emulated kernel, read back from the recorded
// submission: the template as the kernel's block builds it (support/blt3d_template.h)
// with the words the blit patches, and the relocations of its addresses.
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <tuple>
#include <vector>

#include "core/Server_exc.h"
#include "device/vpm9_3dblt.h"
#include "support/blt3d_template.h"
#include "support/device/video_surface_fixture.h"

namespace devtest {
namespace {

// Reinterprets the bits and converts nothing: 0x3F800000 becomes 1.0.
float asFloat(uint32_t word)
{
    return std::bit_cast<float>(word);
}

// A relocation inside the template: word, slot, offset, kernel handle.
using Relocation = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

uint32_t slot(MM_DRIVERID_EXC id)
{
    return static_cast<uint32_t>(SlotBase[id]);
}

// A test builds a request, runs it with blit() and reads the outcome through vertex(),
// relocations() and closedSlots(). These read what blit() left in made_, start_ and t_, so they
// are meaningful only after it returned true.
class Vpm9ThreeDBltTest : public VideoSurfaceTest {
protected:
    // A source and a destination of format 81.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VideoSurfaceTest::SetUp());
        // A skip in the base class returns from its own SetUp only, so this one has to stop by
        // itself before it creates surfaces.
        if (IsSkipped())
            return;
        src_ = surface(D3DDDIFMT_X8R8G8B8, kVideo, 200, 100);
        dst_ = surface(D3DDDIFMT_X8R8G8B8, kVideo, 400, 300);
        ASSERT_NE(src_, nullptr);
        ASSERT_NE(dst_, nullptr);
    }

    RMARG_BLT_EXC request(DUZ2_BOX srcBox, DUZ2_BOX dstBox, uint8_t rotation = 1) const
    {
        RMARG_BLT_EXC r{};
        r.src = src_;
        r.dst = dst_;
        r.count = 1;
        r.srcBox = srcBox;
        r.dstBox = dstBox;
        r.bltFlags[0] = static_cast<uint8_t>(rotation << RM_BLT0_ROTATION_SHIFT);
        return r;
    }

    // Where the 3D template starts in a submission, or its size when it holds none.
    static size_t templateStart(const Submission &s)
    {
        const std::vector<uint32_t> &head = coretest::templateHead();
        // Adding to i instead of subtracting from the size avoids an unsigned wrap for a
        // submission shorter than the template, and a match has the whole template behind it.
        for (size_t i = 0; i + BLT3D_TEMPLATE_DWORDS <= s.words.size(); ++i)
            if (std::equal(head.begin(), head.end(), s.words.begin() + i))
                return i;
        return s.words.size();
    }

    // The submissions since `first` that carry a 3D blit.
    size_t blitsSince(size_t first) const
    {
        size_t blits = 0;
        for (const Submission &s : submittedSince(first))
            blits += templateStart(s) < s.words.size() ? 1 : 0;
        return blits;
    }

    // Runs and submits the request and finds the template in what was submitted.
    bool blit(RMARG_BLT_EXC r)
    {
        // Submissions are taken from this count on, and the template is sought in the last of
        // them. On false t_ keeps the words of an earlier blit, which is why the callers assert
        // the result.
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(vpmi9_rmBlt_exc(server(), &r), 0);
        EXPECT_EQ(device()->Flush(), 0);
        const std::vector<Submission> made = submittedSince(before);
        if (made.empty())
            return false;
        made_ = made.back();
        start_ = templateStart(made_);
        if (start_ == made_.words.size())
            return false;
        t_.assign(made_.words.begin() + start_, made_.words.begin() + start_ + BLT3D_TEMPLATE_DWORDS);
        return true;
    }

    uint32_t handleOf(const kqg_emu_patch_entry &p) const
    {
        return p.allocation_index < made_.allocations.size()
                   ? made_.allocations[p.allocation_index].handle
                   : 0;
    }

    std::multiset<Relocation> relocations() const
    {
        std::multiset<Relocation> found;
        for (const kqg_emu_patch_entry &p : made_.patches) {
            // Patch locations are in bytes and template words are dwords: a location of 4 *
            // (start_ + 70) comes out as word 70. Entries with allocation index 0 name no
            // allocation and are left to closedSlots().
            const size_t word = p.location / 4;
            if (p.allocation_index && word >= start_ && word < start_ + BLT3D_TEMPLATE_DWORDS)
                found.insert({static_cast<uint32_t>(word - start_), p.slot, p.offset, handleOf(p)});
        }
        return found;
    }

    std::multiset<uint32_t> closedSlots() const
    {
        std::multiset<uint32_t> closed;
        for (const kqg_emu_patch_entry &p : made_.patches)
            if (!p.allocation_index && p.location / 4 >= start_ + BLT3D_TEMPLATE_DWORDS)
                closed.insert(p.slot);
        return closed;
    }

    // Vertex i's position and texture coordinates.
    std::vector<float> vertex(uint32_t i) const
    {
        // The three vertices start at template word 22 and take seven words each, so vertex 2
        // starts at 36. Words 0 and 1 are the position, 4 and 5 the texture coordinates.
        const uint32_t *v = &t_[22 + 7 * i];
        return {asFloat(v[0]), asFloat(v[1]), asFloat(v[4]), asFloat(v[5])};
    }

    RM_RESOURCE_EXC *src_ = nullptr;
    RM_RESOURCE_EXC *dst_ = nullptr;
    Submission made_;
    size_t start_ = 0;
    std::vector<uint32_t> t_;
};

struct RotationCase {
    uint8_t code;
    float positions[3][2];
};

// The box is covered by one triangle with doubled sides. For code 1 the box is 100 wide and 50
// high, so from (10, 20) the corners run to 10 + 200 = 210 and 20 + 100 = 120, and the box's far
// corner (110, 70) lies just on the long edge. Code 2 starts at (10, 70) and reaches 70 - 100 =
// -30.
TEST_F(Vpm9ThreeDBltTest, RotationCodesPermuteTheVertexPositions)
{
    // Destination box (L, T, R, B) = (10, 20, 110, 70).
    const RotationCase cases[] = {
        {1, {{10, 20}, {210, 20}, {10, 120}}},
        {2, {{10, 70}, {10, -30}, {210, 70}}},
        {3, {{110, 70}, {-90, 70}, {110, -30}}},
        {4, {{110, 20}, {110, 120}, {-90, 20}}},
    };
    const RM_SUBRESOURCEINFO_EXC &s = src_->subresources[0];
    const float W = static_cast<float>(s.width), H = static_cast<float>(s.height);
    // Source box (0, 0, 50, 25): texture coordinates of the doubled triangle.
    const float texture[3][2] = {{0, 0}, {100 / W, 0}, {0, 50 / H}};
    // The texture coordinates stay the same for each code, so the positions alone turn the
    // picture.
    for (const RotationCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        ASSERT_TRUE(blit(request({0, 0, 50, 25, 0, 1}, {10, 20, 110, 70, 0, 1}, c.code)));
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(vertex(i), (std::vector<float>{c.positions[i][0], c.positions[i][1],
                                                     texture[i][0], texture[i][1]}))
                << "vertex " << i;
        EXPECT_EQ((t_[224] >> 14) & 0x3f, 4u);
    }
}

TEST_F(Vpm9ThreeDBltTest, TextureScissorSamplerAndRelocations)
{
    std::vector<uint32_t> block(server()->blt3DBlock, server()->blt3DBlock + BLT3D_BLOCK_DWORDS);
    const std::vector<uint32_t> built = coretest::expectedTemplate(block.data());

    // A scaled copy samples bilinear.
    ASSERT_TRUE(blit(request({0, 0, 50, 25, 0, 1}, {10, 20, 110, 70, 0, 1})));
    EXPECT_EQ(t_[94] & 0x3f, 0x25u);
    EXPECT_EQ((t_[95] >> 28) & 3, 3u);
    // Right and bottom are exclusive in the box and inclusive here: 110 becomes 109, and below it
    // 70 becomes 69.
    EXPECT_EQ(t_[275], 10u | 109u << 16) << "scissor left and right - 1";
    EXPECT_EQ(t_[277], 20u | 69u << 16);
    EXPECT_EQ((t_[271] >> 12) & 1, 1u) << "top above bottom";
    EXPECT_EQ((t_[295] >> 15) & 0x7f, 2u) << "the pixel stage's mode";
    EXPECT_EQ(t_[297], block[19]);
    // Eight words are two descriptors of four, at 70 to 73 and 74 to 77.
    EXPECT_EQ(t_[68] & 0xffff, 8u) << "two texture descriptors";
    EXPECT_EQ(t_[69] & 0x3ffffff, 8u);
    EXPECT_EQ((t_[70] >> 24) & 0x7f, 81u);
    EXPECT_EQ((t_[74] >> 24) & 0x7f, 81u) << "the destination as texture 1";
    EXPECT_EQ(t_[75] & 0x7fff, 400u);
    EXPECT_EQ((t_[75] >> 16) & 0x7fff, 300u);
    // Every word the blit does not patch is the template's as built.
    std::set<uint32_t> patched = {68,  69,  94,  95,  201, 202, 224, 239, 269, 271, 275, 277,
                                  295, 297, 306, 312, 316, 324, 328, 367, 368, 369, 370, 381, 385};
    for (uint32_t w = 22; w < 22 + 21; ++w)
        patched.insert(w);
    for (uint32_t w = 70; w < 78; ++w)
        patched.insert(w);
    // Catches stray writes: a word outside the set that the blit changed no longer matches the
    // template built from the same block.
    for (uint32_t w = 0; w < BLT3D_TEMPLATE_DWORDS; ++w) {
        if (!patched.count(w)) {
            EXPECT_EQ(t_[w], built[w]) << "word " << w;
        }
    }

    const MM_ALLOCATION_EXC &a = *rmSubresourceAllocation(src_, 0);
    const MM_ALLOCATION_EXC &b = *rmSubresourceAllocation(dst_, 0);
    const uint32_t s = kernelHandle(a), d = kernelHandle(b);
    const uint32_t target = dst_->subresources[0].slices[0].offset;
    // Words 201 and 202 appear twice because source and destination are both bound as textures
    // through the same two words. Only the render target at 370 carries the slice's own offset.
    EXPECT_EQ(relocations(),
              (std::multiset<Relocation>{
                  {201, slot(66), 0, s},
                  {202, slot(67), static_cast<uint32_t>(a.size) + 255, s},
                  {70, slot(62), 0, s},
                  {201, slot(66), 0, d},
                  {202, slot(67), static_cast<uint32_t>(b.size) + 255, d},
                  {74, slot(62), 0, d},
                  {370, slot(63), target, d},
              }));
    // Slots 62, 66 and 67 carry two relocations each but are closed once. Slot 60 is closed too,
    // although no relocation inside the template uses it.
    EXPECT_EQ(closedSlots(),
              (std::multiset<uint32_t>{slot(62), slot(63), slot(60), slot(66), slot(67)}));

    // Equal sizes sample the nearest texel; a flipped destination takes its scissor from
    // the smaller coordinate and clears the downward bit.
    ASSERT_TRUE(blit(request({0, 0, 100, 50, 0, 1}, {10, 70, 110, 20, 0, 1})));
    // Source and destination are both 100 x 50 here, taking the height as the difference of 70 and
    // 20.
    EXPECT_EQ(t_[94] & 0x3f, 0x10u);
    EXPECT_EQ((t_[95] >> 28) & 3, 0u);
    EXPECT_EQ(t_[277], 20u | 69u << 16);
    EXPECT_EQ((t_[271] >> 12) & 1, 0u);
}

TEST_F(Vpm9ThreeDBltTest, NoSliceNoCommandAndTheGenericFlagTakesTheResourceManagersBlit)
{
    RMARG_BLT_EXC none = request({0, 0, 50, 25, 0, 1}, {0, 0, 50, 25, 0, 1});
    none.count = 0;
    size_t before = kqg_emu_submission_count();
    EXPECT_EQ(vpmi9_rmBlt_exc(server(), &none), 0);
    EXPECT_EQ(device()->Flush(), 0);
    // A flush may submit even when nothing was drawn, so the size is what proves that no blit went
    // out: five dwords are too short for the template.
    for (const Submission &s : submittedSince(before))
        EXPECT_LE(s.header.bytes, 4u * 5) << "a flush of nothing but its no-op";

    // An unscaled copy of one format: the resource manager's blit takes another engine,
    // the video path draws it.
    VPM9_3DBLT_ARG_EXC generic{};
    generic.flags[VPM9_3DBLT_GENERIC_BYTE] = VPM9_3DBLT_GENERIC;
    generic.source = src_;
    generic.destination = dst_;
    generic.sourceRect = {0, 0, 50, 25};
    generic.destinationRect = {0, 0, 50, 25};
    before = kqg_emu_submission_count();
    EXPECT_EQ(vpmi9_3DBlt_exc(server(), &generic), 0u);
    EXPECT_EQ(device()->Flush(), 0);
    EXPECT_EQ(blitsSince(before), 0u);
    VPM9_3DBLT_ARG_EXC video = generic;
    video.flags[VPM9_3DBLT_GENERIC_BYTE] = 0;
    before = kqg_emu_submission_count();
    EXPECT_EQ(vpmi9_3DBlt_exc(server(), &video), 0u);
    EXPECT_EQ(device()->Flush(), 0);
    EXPECT_EQ(blitsSince(before), 1u);
    // The source is 200 wide, so 201 is one column too far.
    video.sourceRect = {0, 0, 201, 25};
    EXPECT_EQ(vpmi9_3DBlt_exc(server(), &video), 0x80000003u) << "outside the source";
    video.sourceRect = {0, 0, 50, 25};
    video.destinationRect = {0, 25, 50, 0};
    EXPECT_EQ(vpmi9_3DBlt_exc(server(), &video), 0u) << "a flipped copy stays legal";
}

// Resources described by hand for the preparation.
struct Side {
    // r is value-initialised before the body runs, so what is not set here stays zero or empty,
    // and the preparation must do without it.
    Side(Hw_Surf_Format format, uint32_t bits = 32)
    {
        r.format = format;
        r.bitsPerElement = bits;
    }
    RM_RESOURCE_EXC r{};
};

// A pair of formats with the third flag byte of the request, and the pair expected after the
// preparation. oneFormat is about the prepared pair: 99 to 69 counts as one format once the source
// reads as 69.
struct PrepareCase {
    const char *name;
    Hw_Surf_Format src, dst;
    uint8_t requestByte;
    Hw_Surf_Format preparedSrc, preparedDst;
    bool oneFormat;
};

TEST(Vpm9ThreeDBltPrepare, FormatsTheEngineSamplesAndRenders)
{
    const PrepareCase cases[] = {
        {"67 against 42 copies as 42", 67, 42, 0, 42, 42, true},
        {"42 against 67 too", 42, 67, 0, 42, 42, true},
        {"a 99 source with a colour key reads as 69", 99, 69, VPM9_BLT2_COLOR_KEY, 69, 69, true},
        {"and with ProcAmp", 99, 80, RM_BLT2_PROCAMP, 69, 80, false},
        {"equal formats keep theirs", 81, 81, 0, 81, 81, true},
        {"others stay apart", 81, 82, 0, 81, 82, false},
    };
    for (const PrepareCase &c : cases) {
        SCOPED_TRACE(c.name);
        Side s(c.src), d(c.dst);
        RMARG_BLT_EXC request{};
        request.src = &s.r;
        request.dst = &d.r;
        request.bltFlags[2] = c.requestByte;
        RMARG_BLT_EXC work{};
        // The server is null, so these cases hold for a preparation that depends on the two
        // resources and the flags alone.
        EXPECT_EQ(vpmiPrepare3DBlt_exc(nullptr, &work, &request), 0);
        EXPECT_EQ(work.srcFormat, c.preparedSrc);
        EXPECT_EQ(work.dstFormat, c.preparedDst);
        EXPECT_EQ(rmBltFlag(&work, 0, RM_BLT0_ONE_FORMAT), c.oneFormat);
    }
}

}  // namespace
}  // namespace devtest
