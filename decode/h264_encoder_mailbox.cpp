// The encode mode of the video-process device: its render target's first picture is a
// mailbox through which an encode front end drives an H.264 encoder (a type-23 decode
// device with eight NV12 pictures as render target). Command 1 makes the encoder and
// encodes, 2 encodes, 3 destroys it; after an encode the mailbox names the coded bytes
// in host memory and their count.
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/DUZ2Device9_exc.h"
#include "device/dxva_guids.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

// The mailbox's bytes.
constexpr uint32_t kMailboxParams = 24;  // bytes 0-63 of the picture parameters
constexpr uint32_t kMailboxParamBytes = 64;
// The 64 parameter bytes that start at 24 end just before this one: 24 + 64 = 88.
constexpr uint32_t kMailboxSourceIndex = 88;
constexpr uint32_t kMailboxReadIndex = 89;
constexpr uint32_t kMailboxCommand = 90;
// The address takes eight bytes, 91 to 98, and the size follows at 99. Neither offset is aligned
// for its type, so both are written with memcpy.
constexpr uint32_t kMailboxWorkAddress = 91;
constexpr uint32_t kMailboxWorkSize = 99;

enum : uint8_t { kCreateAndEncode = 1, kEncode = 2, kDestroy = 3 };

constexpr uint32_t kEncoderPictures = 8;
constexpr uint32_t kNoEncoder = 0x80000003;
constexpr uint32_t kOutOfMemory = 0x80000002;
constexpr uint32_t kEncodeFailed = 0x80000008;

const EncodePicParams_H264 *mailboxParams(const uint8_t *mailbox)
{
    return reinterpret_cast<const EncodePicParams_H264 *>(mailbox + kMailboxParams);
}

}  // namespace

// Locks the mailbox, runs its command and unlocks. A lock error is returned as it is; a command
// byte other than 1, 2 or 3 does nothing and gives 0.
uint32_t DUZ2VideoProcess9_exc::H264Encoder_D2ODI(const _D3DDDIARG_EXTENSIONEXECUTE *pArgs)
{
    D3DDDIARG_LOCK lock{};
    lock.hResource = renderTargetHandle;
    const long locked = chipDevice->Lock(&lock);
    if (locked != 0)
        return static_cast<uint32_t>(locked);
    uint8_t *mailbox = static_cast<uint8_t *>(lock.pSurfData);
    uint32_t result = 0;
    switch (mailbox[kMailboxCommand]) {
    case kCreateAndEncode:
        result = CreateEncoder(mailbox);
        if (result == 0)
            result = EncodeFromMailbox(mailbox, pArgs);
        break;
    case kEncode:
        // Encoding and destroying both need the encoder that an earlier command 1 left in
        // pDecodeDevice; without one they answer kNoEncoder.
        result = pDecodeDevice ? EncodeFromMailbox(mailbox, pArgs) : kNoEncoder;
        break;
    case kDestroy:
        result = pDecodeDevice ? DestroyEncoder() : kNoEncoder;
        break;
    default:
        break;
    }
    // The switch breaks rather than returns, so a failed command unlocks the mailbox too.
    D3DDDIARG_UNLOCK unlock{renderTargetHandle, 0};
    chipDevice->Unlock(&unlock);
    return result;
}

// A new encoder for the mailbox's picture size, replacing one the device still holds.
uint32_t DUZ2VideoProcess9_exc::CreateEncoder(const uint8_t *mailbox)
{
    if (pDecodeDevice)
        DestroyEncoder();
    const EncodePicParams_H264 *p = mailboxParams(mailbox);
    // Sizes come as macroblock counts less one: 119 and 67 give 120 * 16 = 1920 by 68 * 16 = 1088.
    const uint32_t w = (p->bWidthInMbsMinus1 + 1u) * 16, h = (p->bHeightInMbsMinus1 + 1u) * 16;
    void *memory = nullptr;
    if (osAllocMem(sizeof(DUZ2DecodeDevice9_exc), OS_TAG_DKQ, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    auto *encoder = static_cast<DUZ2DecodeDevice9_exc *>(memory);
    const uint8_t config[128] = {};
    D3DDDIARG_CREATEDECODEDEVICE create{};
    create.pGuid = &KQ_Encode_H264;
    create.VideoDesc.SampleWidth = w;
    create.VideoDesc.SampleHeight = h;
    create.pConfig = config;
    if (encoder->Create(chipDevice, &create) != 0 || !create.hDecode) {
        osFreeMem(memory);
        return kOutOfMemory;
    }
    encoder->encodeWorkSize = 0;
    encoder->encodeReadBack = 1;

    D3DDDI_SURFACEINFO surface{};
    surface.Width = w;
    surface.Height = h;
    D3DDDIARG_CREATERESOURCE ddi{};
    ddi.Format = static_cast<_D3DDDIFORMAT>(D3DFourCC("NV12"));
    ddi.Pool = D3DDDIPOOL_LOCALVIDMEM;
    ddi.pSurfList = &surface;
    ddi.SurfCount = kEncoderPictures;
    ddi.Flags.Video = 1;
    ddi.Flags.DecodeRenderTarget = 1;
    _D3D9DRV_CREATERESOURCE args{&ddi, D3D9DRV_CREATE_TILED};
    if (chipDevice->CreateResource(&args) != 0) {
        // A failed creation may still have set the handle, so it is released if present; then the
        // encoder is destroyed and its memory freed.
        if (ddi.hResource)
            chipDevice->DestroyResource(ddi.hResource);
        encoder->Destroy();
        osFreeMem(memory);
        return kOutOfMemory;
    }
    // Both members are set last, when nothing can fail any more. A non-null pDecodeDevice
    // therefore means that its pictures exist too, which EncodeFromMailbox and DestroyEncoder rely
    // on.
    pDecodeDevice = encoder;
    pResource9UNCP = ddi.hResource;
    return 0;
}

// One picture: the mailbox's parameters, no macroblock data and the source sample of
// the call as the picture to encode.
uint32_t DUZ2VideoProcess9_exc::EncodeFromMailbox(uint8_t *mailbox, const _D3DDDIARG_EXTENSIONEXECUTE *pArgs)
{
    const VPM9_VPPEXECUTE_ARG_EXC *render =
        pArgs && pArgs->pPrivateInput ? static_cast<const VPM9_VPPEXECUTE_ARG_EXC *>(pArgs->pPrivateInput->pData)
                                      : nullptr;
    if (!render || !render->sourceSample || !render->sourceSample->SrcResource)
        return kNoEncoder;
    DUZ2DecodeDevice9_exc *encoder = pDecodeDevice;
    const EncodePicParams_H264 *p = mailboxParams(mailbox);
    const uint32_t pixels = (p->bWidthInMbsMinus1 + 1u) * 16 * ((p->bHeightInMbsMinus1 + 1u) * 16);
    D3DDDIARG_SETDECODERENDERTARGET target{encoder, static_cast<D3D9DRV_RESOURCE *>(pResource9UNCP),
                                           p->bSourceIndex};
    encoder->SetRenderTarget(&target);
    encoder->encodeSourceIndex = mailbox[kMailboxSourceIndex];
    encoder->encodeReadIndex = mailbox[kMailboxReadIndex];

    // The mailbox carries 64 bytes, so what follows them in the structure stays zero. The copy
    // lives on the stack and buffers[0] is valid until this method returns.
    uint8_t params[sizeof(EncodePicParams_H264)] = {};
    memcpy(params, p, kMailboxParamBytes);
    DXVADDI_DECODEBUFFERDESC *buffers = CompressedBuffers;
    memset(buffers, 0, sizeof CompressedBuffers);
    buffers[0].hBuffer = params;
    buffers[0].CompressedBufferType = D3DDDIFMT_PICTUREPARAMSDATA;
    buffers[0].BufferIndex = 1;  // a host buffer
    buffers[0].DataSize = sizeof params;
    buffers[1].CompressedBufferType = D3DDDIFMT_MACROBLOCKDATA;
    // The handle stays null from the memset. For 1920 by 1088, pixels is 2088960 and the NV12
    // source below takes 2088960 * 3 / 2 = 3133440 bytes.
    buffers[1].DataSize = pixels * 160 + 256;
    buffers[2].hBuffer = render->sourceSample->SrcResource;
    buffers[2].CompressedBufferType = D3DDDIFMT_RESIDUALDIFFERENCEDATA;
    buffers[2].DataSize = pixels * 3 / 2;
    D3DDDIARG_DECODEEXECUTE execute{encoder, VPM9_ENCODE_BUFFERS, buffers};
    if (encoder->DecodeExecute(&execute) != 0)
        return kEncodeFailed;
    // Reached after a successful encode; a failed one leaves the old address and size in the
    // mailbox. Widening to 64 bits fills all eight bytes whatever the pointer size.
    const uint64_t address = reinterpret_cast<uintptr_t>(encoder->encodeWork);
    memcpy(mailbox + kMailboxWorkAddress, &address, sizeof address);
    memcpy(mailbox + kMailboxWorkSize, &encoder->encodeWorkSize, sizeof(uint32_t));
    return 0;
}

// Needs a live encoder, which the callers test for. The pictures go first, then the device, then
// its memory, which is freed even when Destroy reports an error. Clearing both pointers lets later
// commands see that no encoder is left.
uint32_t DUZ2VideoProcess9_exc::DestroyEncoder()
{
    chipDevice->DestroyResource(pResource9UNCP);
    const uint32_t status = pDecodeDevice->Destroy();
    osFreeMem(pDecodeDevice);
    pDecodeDevice = nullptr;
    pResource9UNCP = nullptr;
    return status;
}
