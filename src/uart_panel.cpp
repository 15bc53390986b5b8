/* uart_panel: the front-panel port and the frames spoken on it.
 *
 * Command frame (to the panel):   head 0x66, command, value, check.
 * Report frame (from the panel):  head 0x88, kind, four data bytes, check.
 * A check byte is the XOR of all bytes before it, the head included. */
#include "uart_panel.h"

#include "uart.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static_assert(sizeof(struct panel_key) == 3, "key record is 3 bytes");

int panel_com_mouse_len = 3;

int panel_uart_set_raw(int fd)
{
    struct termios options;
    if (tcgetattr(fd, &options) == 0) {
        options.c_iflag &=
            ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON);
        options.c_oflag &= ~(tcflag_t)OPOST;
        options.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
        options.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
        options.c_cflag |= CS8;
        /* VMIN and VTIME keep what the line format step set. */
        tcsetattr(fd, TCSANOW, &options);
    }
    tcflush(fd, TCIOFLUSH);
    return 0;
}

int panel_uart_init(int port, int flags, int vmin)
{
    char path[32];
    snprintf(path, sizeof path, PANEL_PORT_FORMAT, port);
    printf("entering open %s\n", path);

    int fd = uart_open(path, flags);
    if (fd < 0)
        return -1;

    printf("enter set parity\n");
    if (uart_set_param(fd, 8, 1, 'N', 0, vmin) == 0) {
        printf("Set Parity Error\n");
        close(fd);
        fd = -1; /* the remaining steps fail on -1 and the caller gets -1 */
    }

    panel_uart_set_raw(fd);

    printf("enter set speed\n");
    uart_set_speed(fd, PANEL_PORT_BAUD);

    /* A failed read leaves the record undefined: then nothing is written back. */
    struct serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) < 0) {
        perror("TIOCGSERIAL");
    } else {
        serial.flags |= (int)ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &serial) < 0)
            perror("TIOCSSERIAL");
    }

    tcflush(fd, TCIOFLUSH);
    return fd;
}

int panel_format_send_cmd(int cmd, int value, uint8_t *frame)
{
    frame[0] = PANEL_CMD_HEAD;
    frame[1] = (uint8_t)cmd;
    frame[2] = (uint8_t)value;
    frame[3] = (uint8_t)(frame[0] ^ frame[1] ^ frame[2]);
    return 0;
}

int panel_data_check(const uint8_t *frame)
{
    if (frame[0] != PANEL_REPORT_HEAD)
        return -1;
    uint8_t check = 0;
    for (int i = 0; i < PANEL_REPORT_LEN - 1; i++)
        check ^= frame[i];
    return check == frame[PANEL_REPORT_LEN - 1] ? 0 : -2;
}

uint8_t *panel_get_mouse_data(uint8_t *frame)
{
    switch (frame[1]) {
    case PANEL_KIND_MOUSE3:
        panel_com_mouse_len = 3;
        break;
    case PANEL_KIND_MOUSE4:
        panel_com_mouse_len = 4;
        break;
    default:
        return NULL;
    }
    return frame + 2;
}

int panel_get_key_data(const uint8_t *frame, struct panel_key *key)
{
    switch (frame[1]) {
    case PANEL_KIND_KEY1:
        key->key_type = 1;
        break;
    case PANEL_KIND_KEY2:
        key->key_type = 2;
        break;
    default:
        return 1;
    }
    key->key_data[0] = frame[2];
    key->key_data[1] = frame[3];
    printf("key: %x, %x, %x\n", (unsigned)key->key_type, (unsigned)key->key_data[0], (unsigned)key->key_data[1]);
    return 0;
}

int panel_get_data(const uint8_t *frame, uint8_t *out)
{
    if (frame[1] != PANEL_KIND_DATA)
        return 1;
    out[0] = frame[2];
    out[1] = frame[3];
    return 0;
}
