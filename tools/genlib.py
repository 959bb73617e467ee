"""What the table generators share: write the output, or check it is current."""
import sys


def write_or_check(out_path, text):
    """With --check, exit status 1 when the committed file differs from `text`;
    otherwise (re)write the file. Returns the exit status."""
    if "--check" in sys.argv[1:]:
        with open(out_path, encoding="utf-8") as f:
            if f.read() != text:
                sys.stderr.write("%s is out of date; run %s\n" % (out_path, sys.argv[0]))
                return 1
        return 0
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0
