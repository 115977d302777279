/* The firewall mark of game sockets, shared by the kernel program (C) and the
 * service (C++): "tk" in ASCII, a value no common tool uses. */
#ifndef TRELK_GAME_MARK_H
#define TRELK_GAME_MARK_H
#define TK_GAME_MARK 0x746b
#endif
