"""Opening a form sealed to a custodian's OpenPGP key, as the custodian does: gpg --decrypt
under a copy of that custodian's GnuPG home, so that runs never share an agent or a home."""
import os
import shutil
import subprocess
import tempfile


def open_sealed(keys, home, path):
    """gpg --decrypt of `path` under a copy of the home `home` in the directory `keys`;
    (status, text)."""
    with tempfile.TemporaryDirectory(prefix="keysplit-sealed-") as work:
        copy = os.path.join(work, "home")
        shutil.copytree(os.path.join(keys, home), copy)
        env = dict(os.environ, GNUPGHOME=copy)
        try:
            done = subprocess.run(["gpg", "--batch", "--quiet", "--no-tty", "--decrypt", path],
                                  env=env, capture_output=True, text=True)
        finally:
            subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
        return done.returncode, done.stdout
