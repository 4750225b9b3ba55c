// Pictures submitted through the display to the recording chip device, and what reached
// it: the compressed buffers of the last execution by DXVA type, and the decode device's
// bitstream buffer.
//
//   class Mpeg2Test : public vatest::VaTranslateTest {};
//   const VAContextID id = open(VAProfileMPEG2Main, 720, 576);
//   ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, pic), ...}), 0);
//   const auto pp = hostRecord<_DXVA_PictureParameters>(150);
#pragma once

#include <cstring>
#include <vector>

#include "va/kqg_config.h"
#include "va/kqg_surface.h"
#include "va_fixture.h"

namespace vatest {

// DXVA compressed-buffer types.
constexpr uint32_t kPictureParameters = 150;
constexpr uint32_t kMacroblockControl = 151;
constexpr uint32_t kResidualDifference = 152;
constexpr uint32_t kInverseQuantization = 154;
constexpr uint32_t kSliceControl = 155;
constexpr uint32_t kBitstream = 156;

class VaTranslateTest : public VaDoubleTest {
protected:
    void SetUp() override;

    // A decode context of the profile on the test's surfaces.
    VAContextID open(int profile, int width, int height,
                     VAEntrypoint entrypoint = VAEntrypointVLD);

    // A buffer holding a record, or n records, or bytes.
    template <typename Record>
    VABufferID buffer(VAContextID context, int type, const Record &value)
    {
        return buffer(context, type, std::vector<Record>{value});
    }
    template <typename Record>
    VABufferID buffer(VAContextID context, int type, const std::vector<Record> &values)
    {
        return make(context, type, sizeof(Record), static_cast<unsigned>(values.size()), values.data());
    }
    VABufferID bytes(VAContextID context, int type, const std::vector<uint8_t> &data)
    {
        return make(context, type, static_cast<unsigned>(data.size()), 1, data.data());
    }

    // Begins a picture on the target, renders the buffers and ends it.
    VAStatus decode(VAContextID context, const std::vector<VABufferID> &buffers,
                    VASurfaceID target = VA_INVALID_SURFACE);

    // The last execution's entry of a DXVA type, null when none.
    const DXVADDI_DECODEBUFFERDESC *entry(uint32_t type) const;
    // The host bytes the last execution received for a type.
    std::vector<uint8_t> host(uint32_t type) const;
    template <typename Record>
    Record hostRecord(uint32_t type, size_t index = 0) const
    {
        const std::vector<uint8_t> data = host(type);
        Record value{};
        if (data.size() >= (index + 1) * sizeof(Record))
            std::memcpy(&value, data.data() + index * sizeof(Record), sizeof(Record));
        else
            ADD_FAILURE() << "no record " << index << " of type " << type;
        return value;
    }
    // The first `n` bytes of the context's bitstream buffer.
    std::vector<uint8_t> bitstream(VAContextID context, size_t n);

    object_context *contextRecord(VAContextID id)
    {
        return record<object_context>(&kqg_driver_data::context_heap, id);
    }
    object_surface *surfaceRecord(VASurfaceID id)
    {
        return record<object_surface>(&kqg_driver_data::surface_heap, id);
    }

    static constexpr int kSurfaces = 4;
    VASurfaceID surfaces_[kSurfaces] = {};

private:
    VABufferID make(VAContextID context, int type, unsigned size, unsigned n, const void *data);
};

}  // namespace vatest
