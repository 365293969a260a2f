/* kernel/operator.h - the operator agent arkoper: one thread that shows the ERROR,
 * WARNING and INFO texts of every agent on the console and, once a log thread has
 * been named by LOG, also sends each text to that thread as PUT. DISABLE and ENABLE
 * switch that copy into the log off and on; the console shows every text. The agent owns its text buffer and nothing else;
 * the kernel owns its thread and queue (operator_queue). */
#pragma once

// Declares arkoper with its methods and dialog, creates its thread and makes its
// queue the kernel's operator_queue. 0 when declared, or when it was already;
// -1 when the agent or its thread cannot be made (nothing is left declared).
[[nodiscard]] int operator_init();
