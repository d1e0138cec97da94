#!/usr/bin/env python3
"""A capture whose reader stops, beside the peers.

Runs one program (portvue, picocom or tio) in an 80x25 pseudo-terminal on a
pty pair standing for its port, with its capture (log) file a FIFO whose
reader takes what comes for READ_S seconds and then stops reading without
closing. A far end offers bytes at 19200 baud (1920 a second) for RUN_S
seconds and counts what the port takes; then SIGTERM, and the time the
process takes to end. Prints one line of figures per program:

  program  offered  read  ratio  first-refusal-s  sigterm-end-ms

where read is what the program took from its port (what the port took less
what still waits in its input queue).

    bench/peers/capture_stall.py build/portvue [picocom] [tio]

Never touches /dev/ttyS*: the port is always the pty made here.
"""
import fcntl, os, pty, select, signal, struct, sys, tempfile, termios, threading, time

RUN_S = float(os.environ.get("RUN_S", "45"))
READ_S = float(os.environ.get("READ_S", "2"))
RATE = 1920


def fifo_reader(path, stop_after, done):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    done.append(fd)
    end = time.monotonic() + stop_after
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                os.read(fd, 65536)
            except BlockingIOError:
                pass
    # stops reading, keeps the FIFO open: a reader paused in another window


def run(program, portvue_bin):
    work = tempfile.mkdtemp(prefix="capstall.")
    fifo = os.path.join(work, "cap.fifo")
    os.mkfifo(fifo)
    held = []
    reader = threading.Thread(target=fifo_reader, args=(fifo, READ_S + 1.0, held), daemon=True)
    reader.start()
    while not held:
        time.sleep(0.01)
    master, slave = pty.openpty()
    port = os.ttyname(slave)
    fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    env = dict(os.environ, TERM="xterm", COM1=port, COM2=port, HOME=work)
    if program == "portvue":
        with open(os.path.join(work, "PORTVUE.CFG"), "w") as f:
            f.write("COM2:19200,N,8,1\r\n")
        env["PORTVUE_LOG"] = fifo
        argv = [portvue_bin]
    elif program == "picocom":
        argv = ["picocom", "-q", "-b", "19200", "-g", fifo, port]
    else:
        argv = ["tio", "-b", "19200", "-l", "--log-file", fifo, port]
    pid, term = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(term, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    fcntl.fcntl(term, fcntl.F_SETFL, fcntl.fcntl(term, fcntl.F_GETFL) | os.O_NONBLOCK)
    offered = taken = 0
    first_refusal = None
    start = time.monotonic()
    chunk = b"ABCDEFGHIJKLMNOPQRST"
    while (now := time.monotonic()) - start < RUN_S:
        due = int((now - start) * RATE) - offered
        if due > 0:
            data = (chunk * (due // len(chunk) + 1))[:due]
            offered += len(data)
            try:
                n = os.write(master, data)
            except BlockingIOError:
                n = 0
            taken += n
            if n < len(data) and first_refusal is None and now - start > READ_S:
                first_refusal = now - start
        r, _, _ = select.select([term, master], [], [], 0.01)
        for fd in r:
            try:
                os.read(fd, 65536)  # the terminal and the echo drained
            except OSError:
                pass
    pending = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"))[0]
    read = taken - pending
    t0 = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    ended = None
    while time.monotonic() - t0 < 10:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            ended = time.monotonic() - t0
            break
        try:
            os.read(term, 65536)
        except OSError:
            pass
        time.sleep(0.005)
    if ended is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    fr = "-" if first_refusal is None else f"{first_refusal:.1f}"
    en = ">10000" if ended is None else f"{ended * 1000:.0f}"
    print(f"{program:8} {offered:8} {read:8} {read / offered:6.3f} {fr:>6} {en:>7}", flush=True)


if __name__ == "__main__":
    portvue = None
    names = []
    for a in sys.argv[1:]:
        if a.endswith("portvue"):
            portvue = os.path.abspath(a)
            names.append("portvue")
        else:
            names.append(a)
    print(f"# {RUN_S:.0f} s at 19200 baud, capture reader stops after {READ_S:.0f} s")
    print("program   offered     read  ratio first-refusal-s sigterm-end-ms")
    for n in names:
        run(n, portvue)
