#include "decode/vpm9_tintura.h"

uint32_t vpm9_GetTintaPara_exc(DUZ2Server_exc *)
{
    return 0;
}
