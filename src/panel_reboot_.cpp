/* panel_reboot_: the reboot request sent to the front panel.
 *
 * The module keeps its own copies of the port opener and the command framer;
 * they behave exactly as panel_uart_init and panel_format_send_cmd. */
#include "panel_reboot_.h"

#include "uart.h"
#include "uart_panel.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int panel_uart_init_0(int port, int flags, int vmin)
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

int format_send_cmd(int cmd, int value, uint8_t *frame)
{
    frame[0] = PANEL_CMD_HEAD;
    frame[1] = (uint8_t)cmd;
    frame[2] = (uint8_t)value;
    frame[3] = (uint8_t)(frame[0] ^ frame[1] ^ frame[2]);
    return 0;
}

void send_reboot(int fd)
{
    if (fd < 0) {
        printf("error of panel module not init \n");
        return;
    }

    uint8_t frame[PANEL_CMD_LEN];
    format_send_cmd(PANEL_CMD_REBOOT, 0, frame);

    for (int i = 0; i < PANEL_REBOOT_FRAMES; i++) {
        /* A short or failed write is reported and not repeated. */
        if (write(fd, frame, PANEL_CMD_LEN) != PANEL_CMD_LEN)
            perror("panel send error");
        tcdrain(fd);
        usleep(PANEL_REBOOT_PAUSE_US);
    }
}

int do_uart_reboot(int port)
{
    int fd = panel_uart_init_0(port, O_RDWR | O_NOCTTY, PANEL_REBOOT_VMIN);
    if (fd < 0) {
        printf("error dev\n");
        return -1;
    }
    send_reboot(fd);
    close(fd);
    return 0;
}
