"""PID 1 of a board: sets it up, runs the programs of a boot, ends it."""

import json
import os
import signal
import sys
import threading

from hostlib import bootlog

from .board import Board
from .faults import cut_later, cut_on_fifo
from .places import BOARD_STATE, PROG, RESET_STATUS, TIMEOUT_STATUS
from .syscalls import STOP_SIGNALS, kill_quietly
from .usb import start_usb_daemon


class BootEnd(Exception):
    """A reset request or the boot time-out interrupts the wait."""

    def __init__(self, how):
        super().__init__(how)
        self.how = how


def boot_record(cfg, text):
    bootlog.append(BOARD_STATE, cfg["boot"], text)


def exit_status(wstatus):
    status = os.waitstatus_to_exitcode(wstatus)
    return 128 - status if status < 0 else status


def start_program(argv, env, cwd, out_fd, stdin_null):
    pid = os.fork()
    if pid != 0:
        return pid
    try:
        for s in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                  signal.SIGALRM):
            signal.signal(s, signal.SIG_DFL)
        os.chdir(cwd) if os.path.isdir(cwd) else os.chdir("/")
        if stdin_null:
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
        if out_fd is not None:
            os.dup2(out_fd, 1)
            os.dup2(out_fd, 2)
            os.close(out_fd)
        os.execvpe(argv[0], argv, env)
    except OSError as e:
        sys.stderr.write("%s: cannot run %s: %s\n" % (PROG, argv[0], e.strerror))
    os._exit(127)


def init_main(conf_path):
    with open(conf_path) as f:
        cfg = json.load(f)
    board = Board(cfg)
    end_path = os.path.join(cfg["scratch"], "end")
    try:
        board.setup()
    except OSError as e:
        sys.stderr.write("%s: board set-up failed: %s\n" % (PROG, e))
        board.teardown()
        return 125
    boot_record(cfg, "start")
    if cfg["peers"]:
        board.start_peers()
    try:
        board.usb_pid = start_usb_daemon(board)
    except OSError as e:
        sys.stderr.write("%s: USB port set-up failed: %s\n" % (PROG, e))
        board.teardown()
        return 125

    ending = []   # a second request while the first is being served is void

    def on_reset(_signum, _frame):
        if cfg["on_reset"] in ("halt", "reboot") and not ending:
            ending.append(1)
            raise BootEnd("reset")
    signal.signal(signal.SIGUSR1, on_reset)

    # A power cut: the NOR emulation asks for it inside an erase or program
    # (SIGUSR2), or the cut time comes.
    def on_cut(_signum, _frame):
        if not ending and (cfg["cut_at"] is not None or cfg["cut_nor_byte"] is not None
                           or cfg["cut_emmc_byte"] is not None):
            ending.append(1)
            raise BootEnd("cut")
    signal.signal(signal.SIGUSR2, on_cut)

    def on_alarm(_signum, _frame):
        if not ending:
            ending.append(1)
            raise BootEnd("timeout")
    signal.signal(signal.SIGALRM, on_alarm)

    def on_term(signum, _frame):
        for pid in list(board.programs):
            kill_quietly(pid, signum)
    for s in STOP_SIGNALS:
        signal.signal(s, on_term)

    env = board.board_env()
    statuses = {}
    status = 0
    end = "end"
    first = None
    try:
        if cfg["boot_timeout"]:
            signal.setitimer(signal.ITIMER_REAL, cfg["boot_timeout"])
        if cfg["cut_at"] is not None:
            cutter = threading.Thread(target=cut_later, daemon=True,
                                      args=(cfg["cut_at"], cfg["cut_after"], cfg["boot_out"] and
                                            bootlog.output_path(BOARD_STATE, cfg["boot"])))
            cutter.start()
        if cfg["cut_emmc_byte"] is not None:
            threading.Thread(target=cut_on_fifo, daemon=True, args=(board,)).start()
        out_fd = None
        if cfg["boot_out"]:
            out_fd = os.open(bootlog.output_path(BOARD_STATE, cfg["boot"]),
                             os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_CLOEXEC,
                             0o644)
        for argv in cfg["starts"]:
            pid = start_program(argv, env, cfg["cwd"], out_fd, True)
            board.programs[pid] = os.path.basename(argv[0])
            first = pid if first is None else first
        if cfg["cmd"]:
            board.cmd_pid = start_program(cfg["cmd"], env, cfg["cwd"], out_fd, False)
            board.programs[board.cmd_pid] = os.path.basename(cfg["cmd"][0])
        if out_fd is not None:
            os.close(out_fd)
        running = set(board.programs)
        while True:
            try:
                done, wstatus = os.waitpid(-1, 0)
            except ChildProcessError:
                break
            if done not in board.programs:
                continue   # orphans and peers that ended are reaped here
            statuses[done] = exit_status(wstatus)
            boot_record(cfg, "exit %d %s" % (statuses[done], board.programs[done]))
            running.discard(done)
            # CMD ends the boot; without CMD the last of the started programs.
            if done == board.cmd_pid or (board.cmd_pid is None and not running):
                break
        status = statuses.get(board.cmd_pid if board.cmd_pid is not None else first, 0)
    except BootEnd as e:
        for s in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            signal.signal(s, signal.SIG_IGN)
        board.kill_unit()
        if e.how == "cut":
            # What the unit's kernel flushes from now on never lands.
            board.cache_cut()
        end = e.how
        status = TIMEOUT_STATUS if end == "timeout" else RESET_STATUS
    signal.setitimer(signal.ITIMER_REAL, 0)
    for s in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
        signal.signal(s, signal.SIG_IGN)
    boot_record(cfg, end)
    with open(end_path, "w") as f:
        f.write(end + "\n")
    board.stop_peers()
    board.teardown()
    return status
