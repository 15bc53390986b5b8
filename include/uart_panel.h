/* uart_panel: the front-panel port and the frames spoken on it. */
#ifndef UART_PANEL_H
#define UART_PANEL_H

#include <stdint.h>

#define PANEL_CMD_HEAD 0x66
#define PANEL_CMD_REBOOT 0x01
#define PANEL_CMD_LEN 4

#define PANEL_REPORT_HEAD 0x88
#define PANEL_REPORT_LEN 7

#define PANEL_KIND_MOUSE3 0x80
#define PANEL_KIND_MOUSE4 0x90
#define PANEL_KIND_KEY1 0x08
#define PANEL_KIND_KEY2 0x09
#define PANEL_KIND_DATA 0x10

#define PANEL_PORT_BAUD 57600
#define PANEL_PORT_FORMAT "/dev/ttyAMA%d"

/* Key record decoded from a key report. */
struct panel_key {
    uint8_t key_type; /* 1 for PANEL_KIND_KEY1, 2 for PANEL_KIND_KEY2 */
    uint8_t key_data[2];
};

/* Valid bytes at the address the last successful panel_get_mouse_data returned. */
extern int panel_com_mouse_len;

/* Raw mode without cfmakeraw's VMIN change; always 0. */
int panel_uart_set_raw(int fd);
/* Opens /dev/ttyAMA<port> at 57600 8N1 raw with the given VMIN; descriptor or -1. */
int panel_uart_init(int port, int flags, int vmin);
/* Fills a 4-byte command frame; always 0. */
int panel_format_send_cmd(int cmd, int value, uint8_t *frame);
/* 0 valid, -1 wrong head, -2 wrong check byte. */
int panel_data_check(const uint8_t *frame);
/* Address of the frame's byte 2 for a mouse report, else null. */
uint8_t *panel_get_mouse_data(uint8_t *frame);
/* 0 when decoded, 1 when the kind is no key kind. */
int panel_get_key_data(const uint8_t *frame, struct panel_key *key);
/* 0 when decoded, 1 when the kind is not PANEL_KIND_DATA. */
int panel_get_data(const uint8_t *frame, uint8_t *out);

#endif
