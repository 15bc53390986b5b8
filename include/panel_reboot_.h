/* panel_reboot_: the reboot request sent to the front panel. */
#ifndef PANEL_REBOOT__H
#define PANEL_REBOOT__H

#include <stdint.h>

#define PANEL_REBOOT_FRAMES 10
#define PANEL_REBOOT_PAUSE_US 50000
#define PANEL_REBOOT_VMIN 7

/* Opens /dev/ttyAMA<port> and sends the reboot frame ten times; 0, or -1
 * when the port cannot be opened or configured. */
int do_uart_reboot(int port);
/* Sends the reboot frame ten times on an open panel port. */
void send_reboot(int fd);
/* This module's own copies of the port opener and the command framer. */
int panel_uart_init_0(int port, int flags, int vmin);
int format_send_cmd(int cmd, int value, uint8_t *frame);

#endif
