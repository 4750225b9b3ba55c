// The chip device of the recording test build of the VDPAU library: ChipDevice::Create
// builds the recording double in place of the real device, and every list of compressed
// buffers the front end hands to DecodeExecute is appended to the file named by
// KQG_TEST_DECODE_RECORDS, for a test to compare with its own parse of the stream. Built
// under tests/ only, never staged or installed.
//
// Record of one picture, little-endian: "PICT", the render-target subresource, the entry
// count; per entry its compressed-buffer type, its byte count and the bytes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/helper/video_service/video_service.h"
#include "support/chip_device_double.h"

namespace {

class RecordingChipDevice final : public kqgtest::ChipDeviceDouble {
public:
    long SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *pArgs) override
    {
        target_ = pArgs->SubResourceIndex;
        return ChipDeviceDouble::SetDecodeRenderTarget(pArgs);
    }

    long DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *pArgs) override
    {
        const long status = ChipDeviceDouble::DecodeExecute(pArgs);
        append(executes.back());
        executes.clear();
        return status;
    }

private:
    void append(const Execute &execute) const
    {
        const char *path = std::getenv("KQG_TEST_DECODE_RECORDS");
        FILE *file = path ? std::fopen(path, "ab") : nullptr;
        if (!file)
            return;
        const uint32_t count = static_cast<uint32_t>(execute.entries.size());
        std::fwrite("PICT", 1, 4, file);
        std::fwrite(&target_, sizeof target_, 1, file);
        std::fwrite(&count, sizeof count, 1, file);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t type = execute.entries[i].CompressedBufferType;
            const uint32_t size = static_cast<uint32_t>(execute.data[i].size());
            std::fwrite(&type, sizeof type, 1, file);
            std::fwrite(&size, sizeof size, 1, file);
            std::fwrite(execute.data[i].data(), 1, size, file);
        }
        std::fclose(file);
    }

    uint32_t target_ = 0;
};

}  // namespace

// The doubles live as long as the library: the front end never frees its chip device.
long ChipDevice::Create(_KQG_CHIPDEV_CREATE_INFO *pInfo)
{
    static std::vector<std::unique_ptr<RecordingChipDevice>> made;
    made.push_back(std::make_unique<RecordingChipDevice>());
    pInfo->service->pChipDevice = made.back().get();
    return 0;
}
