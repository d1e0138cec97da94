#!/usr/bin/env python3
# Time from start to the first complete screen, in an 80x25 pty:
#   python3 bench/startup_time.py build/kv360 "Appuyer sur une touche"
import os, pty, time, select, struct, fcntl, termios, sys, statistics
prog = sys.argv[1]; marker = sys.argv[2].encode()
ts=[]
for i in range(20):
    t0=time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(prog, [prog])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', 25, 80, 0, 0))
    buf=b''
    while marker not in buf:
        r,_,_=select.select([fd],[],[],5)
        if not r: break
        buf+=os.read(fd, 65536)
    ts.append((time.perf_counter()-t0)*1000)
    os.write(fd, b'\x1b'); time.sleep(0.1)
    try: os.kill(pid, 9)
    except: pass
    os.waitpid(pid,0); os.close(fd)
print("start to drawn help page: median %.2f ms, min %.2f, max %.2f (20 runs)" % (statistics.median(ts), min(ts), max(ts)))
