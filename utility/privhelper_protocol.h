#pragma once
// Message ids of the device helper's protocol, shared by the helper
// `luhelper` and the engine's client. Each message is one OV::Socket frame of
// OV::MsgPack items that starts with its id as a uint8 item.

enum : int {
    MSG_REPLY = 1,
    MSG_OUTPUT = 2,
    MSG_OUTPUT_ACK = 3,
    MSG_HELLO = 10,
    MSG_SHUTDOWN = 11,
    MSG_BLOCK_SIZE = 12,
    MSG_BLOCK_COUNT = 13,
    MSG_FD_BLOCK_SIZE = 14,
    MSG_FD_BLOCK_COUNT = 15,
    MSG_FD_SIZE = 16,
    MSG_FD_OPEN = 17,
    MSG_FD_SEEK = 18,
    MSG_FD_CLOSE = 19,
    MSG_FD_READ = 20,
    MSG_FD_WRITE = 21,
    MSG_RUN_TASK = 22,
    MSG_RUN_TASK_CALLBACK = 23,
    MSG_STOP = 255,
};
