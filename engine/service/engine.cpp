/*
 * Turns the process-wide activity code into the state the interface polls, through a fixed table
 * and a bit mask.
 */
#include "engine/service/engine.h"

#include "engine/runtime/engine_log.h"

namespace VH {

EngineState engineStateForActivity(int32_t code)
{
    // Indexed by activity code; the mask says which codes have a state.
    static const EngineState table[13] = {
        EngineState::Idle,          EngineState::Scanning,        EngineState::Recovering,
        EngineState::ReloadingMedia, EngineState::Idle,           EngineState::Idle,
        EngineState::Idle,          EngineState::LoadingTreeInfo, EngineState::Cloning,
        EngineState::Formatting,    EngineState::Idle,            EngineState::Idle,
        EngineState::Testing,
    };
    // Bits 0-3, 7-9 and 12 are set. Code 7 passes and gives LoadingTreeInfo; code 4 fails, so its
    // Idle entry is mere padding and the error is logged.
    constexpr uint32_t known = 0x138f;
    if (code >= 0 && code < 13 && (known >> code & 1))
        return table[code];
    log_error("%s: Unknown state %d", "state", code);
    return EngineState::Idle;
}

EngineState currentEngineState()
{
    return engineStateForActivity(engine_state_get());
}

}  // namespace VH
