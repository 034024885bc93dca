/* kbdhook: tarnwick's native keyboard library for Windows (kbdhook.dll, shipped beside the
 * program). It emulates the forward key and can keep the physical forward key from reaching
 * anything else. Four C exports with 32-bit integer arguments and results, 0 meaning success:
 *
 *   init()                     starts the keyboard hook (its own thread); again while running:
 * no-op emulateForward(stop)       forward key down (stop 0) or up (stop 1), injected by scan code
 *   setBlockForwardKey(block)  1: swallow every forward key event but our own; 0: let all pass
 *   uninit()                   releases a forward key we left down, removes the hook, ends its
 * thread
 *
 * The forward key is the key in the W position of a US layout, identified by its scan code (so it
 * is Z on an AZERTY keyboard, the key WASD games bind). Every event the library injects carries
 * KBDHOOK_EXTRA_INFO in dwExtraInfo; while blocking is on, a forward key event without that tag is
 * swallowed, whether it comes from the keyboard or from another program's SendInput. */
#pragma once

#include <stdint.h>

/** Scan code of the forward key (set 1 make code of the W position). */
#define KBDHOOK_FORWARD_SCAN_CODE 0x11u

/** dwExtraInfo of every event the library injects ("kbdh"). */
#define KBDHOOK_EXTRA_INFO 0x6B626468u

#ifdef __cplusplus
extern "C" {
#endif

int32_t init(void);
int32_t emulateForward(int32_t stop);
int32_t setBlockForwardKey(int32_t block);
int32_t uninit(void);

#ifdef __cplusplus
}
#endif
