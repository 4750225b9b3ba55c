// The state manager's side of the render-state recompile: each bound shader keeps an
// instance cache keyed by the stage's state key, instance 0 holding the plain compile.
// These wrappers choose or create the instance a state needs, have the compiler patch
// instance 0's code into it and release everything a shader's instances hold. They are
// exported for an outside caller; the drivers do not call them.
//
// The cache of a shader must be made with UTIL_CACHE_REPORT_FULL: a cache that evicts by
// itself would drop instances whose code and allocations only these wrappers release.
#pragma once

#include <cstdint>

#include "core/stm_shader_exc.h"
#include "platform/export.h"

// Patches instance 0's code into pInstance for the state's key, then builds the
// instance's register words: the recompile's status. A failed recompile deletes the
// instance's cache slot and makes instance 0 current again.
KQG_EXPORT int stmRecompile_exc(DUZ2Server_exc* pServer, STM_SHADER_STATE_EXC* pState,
                                STM_SHADER_INSTANCE_EXC* pInstance);
// Chooses the instance the state needs (*ppInstance): 1 when it is a new slot that
// stmRecompile_exc must fill, else 0. A full cache loses every instance but 0 first; when
// the cache cannot grow, instance 0 is chosen and 0 returned.
KQG_EXPORT int stmNeedRecompile_exc(DUZ2Server_exc* pServer, STM_SHADER_STATE_EXC* pState,
                                    STM_SHADER_INSTANCE_EXC** ppInstance);
// Releases the state manager's allocations of the record (every constant-buffer slot's
// video memory; every recompiled instance of the cache the wrappers used, with its code,
// video memory and second buffer, leaving the cache with instance 0; instance 0's video
// memory and second buffer), then the compiler's: 0. Instance 0's code stays with the
// caller that compiled it.
KQG_EXPORT int stmDeleteShader_exc(DUZ2Server_exc* pServer, SCM_COMPILERINFO_EXC* pContext,
                                   SCM_SHADER_INFO_EXC* pInfo);
