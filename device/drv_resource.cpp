#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"

long DUZ2Device9_exc::CreateResource(_D3D9DRV_CREATERESOURCE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::DestroyResource(void *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::OpenResource(D3D9DRV_OPENRESOURCE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::WrapResource(D3D9DRV_WRAPRESOURCE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::GetPitch(_KQG_GETPITCH_ARGS *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::ReleaseObject(__KQG_RELEASE_OBJECT *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::GetResourceInfo(__KQG_GET_RESOURCE_INFO *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::SetDisplayMode(D3DDRVARG_SETDISPLAYMODE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::GetCaptureAllocationHandle(_D3DDDIARG_GETCAPTUREALLOCATIONHANDLE *) { return DUZ2_STATUS_NOT_SUPPORTED; }
long DUZ2Device9_exc::CreateResourceViews(D3D9DRV_RESOURCE *, uint8_t **) { return 0; }
void DUZ2Device9_exc::RebindResource(D3D9DRV_RESOURCE *) {}
