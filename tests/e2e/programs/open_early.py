"""A watcher, run as another user: it opens each temporary file it sees, as
soon as it sees it, and once clients.txt has been replaced reads what it can
through what it opened. It says "tried" when it saw a temporary file, and
"read" with the bytes when one let it in.

Usage: python3 -c "$(cat open_early.py)" FOLDER   (its text is given to the
interpreter, so that a user who may not enter the clone can run it)
"""
import os, sys, time
folder = sys.argv[1]
opened = {}
print("watching", flush=True)
end = time.time() + 20
while time.time() < end:
    names = [name for name in os.listdir(folder) if name.startswith("clients.txt.tmp")]
    for name in names:
        if name not in opened:
            print("tried", flush=True)
            try:
                opened[name] = os.open(os.path.join(folder, name), os.O_RDONLY)
            except OSError:
                opened[name] = None
    if opened and not names:
        break
    time.sleep(0.001)
for handle in opened.values():
    if handle is not None:
        print("read", os.read(handle, 100), flush=True)
