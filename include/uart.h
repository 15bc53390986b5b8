/* uart: opening a serial device and setting its line through termios. */
#ifndef UART_H
#define UART_H

#define UART_SPEED_ROWS 20

extern const int speed_arr[UART_SPEED_ROWS];
extern const int name_arr[UART_SPEED_ROWS];

/* Opens path with flags; canonical input, echo, signals and output processing off.
 * Returns the descriptor, or -1. */
int uart_open(const char *path, int flags);
/* Character format, software flow control and VMIN. 1 when applied, 0 otherwise. */
int uart_set_param(int fd, int databits, int stopbits, int parity, int flow, int vmin);
/* Baud rate by lookup in name_arr/speed_arr; an unknown rate changes nothing. */
void uart_set_speed(int fd, int speed);

#endif
