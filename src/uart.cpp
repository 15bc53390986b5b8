/* uart: opening a serial device and setting its line through termios.
 *
 * Every step reads the current settings into a record of its own, changes
 * only the flags it is about, and applies the record at once. A step whose
 * read fails applies nothing: its record would hold nothing read from the
 * device. */
#include "uart.h"

#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

/* Rows 12 to 19 repeat rows 4 to 11; the first matching row wins. */
const int speed_arr[UART_SPEED_ROWS] = {
    B500000, B460800, B230400, B115200, B57600, B38400, B19200, B9600, B4800, B2400,
    B1200,   B300,    B57600,  B38400,  B19200, B9600,  B4800,  B2400, B1200, B300,
};

const int name_arr[UART_SPEED_ROWS] = {
    500000, 460800, 230400, 115200, 57600, 38400, 19200, 9600, 4800, 2400,
    1200,   300,    57600,  38400,  19200, 9600,  4800,  2400, 1200, 300,
};

int uart_open(const char *path, int flags)
{
    int fd = open(path, flags);
    if (fd == -1) {
        perror("Can't Open Serial Port");
        return -1;
    }
    printf("open successful\n");

    struct termios options;
    if (tcgetattr(fd, &options) == 0) {
        options.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
        options.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL);
        options.c_oflag &= ~(tcflag_t)OPOST;
        tcsetattr(fd, TCSANOW, &options);
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

int uart_set_param(int fd, int databits, int stopbits, int parity, int flow, int vmin)
{
    struct termios options;
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return 0;
    }

    options.c_cflag &= ~(tcflag_t)CSIZE;
    switch (databits) {
    case 5:
        options.c_cflag |= CS5;
        break;
    case 6:
        options.c_cflag |= CS6;
        break;
    case 7:
        options.c_cflag |= CS7;
        break;
    case 8:
        options.c_cflag |= CS8;
        break;
    default:
        fprintf(stderr, "Unsupported data size\n");
        return 0;
    }

    switch (parity) {
    case 'N':
    case 'n':
        options.c_cflag &= ~(tcflag_t)PARENB;
        options.c_iflag &= ~(tcflag_t)INPCK;
        break;
    case 'E':
    case 'e':
        options.c_cflag |= PARENB;
        options.c_cflag &= ~(tcflag_t)PARODD;
        options.c_iflag |= INPCK;
        break;
    case 'O':
    case 'o':
        options.c_cflag |= PARENB | PARODD;
        options.c_iflag |= INPCK;
        break;
    case 'S':
    case 's':
        /* No parity bit is sent; CMSPAR stays as it is. */
        options.c_cflag &= ~(tcflag_t)PARENB;
        options.c_iflag |= INPCK;
        break;
    default:
        fprintf(stderr, "Unsupported parity\n");
        return 0;
    }

    switch (stopbits) {
    case 1:
        options.c_cflag &= ~(tcflag_t)CSTOPB;
        break;
    case 2:
        options.c_cflag |= CSTOPB;
        break;
    default:
        fprintf(stderr, "Unsupported stop bits\n");
        return 0;
    }

    options.c_cc[VTIME] = 0;
    options.c_cc[VMIN] = (cc_t)(vmin & 0xFF);

    if (flow == 0)
        options.c_iflag &= ~(tcflag_t)(IXON | IXOFF);

    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        perror("SetupSerial 3");
        return 0;
    }
    tcflush(fd, TCIOFLUSH);
    return 1;
}

void uart_set_speed(int fd, int speed)
{
    struct termios options;
    int have_options = tcgetattr(fd, &options) == 0;

    for (int row = 0; row < UART_SPEED_ROWS; row++) {
        tcflush(fd, TCIOFLUSH);
        if (name_arr[row] != speed)
            continue;
        if (have_options) {
            cfsetispeed(&options, (speed_t)speed_arr[row]);
            cfsetospeed(&options, (speed_t)speed_arr[row]);
            if (tcsetattr(fd, TCSANOW, &options) != 0)
                perror("tcsetattr fd1");
        }
        return;
    }
}
