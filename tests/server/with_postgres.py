#!/usr/bin/env python3
# Runs a command with YMSGD_TEST_PG naming a fresh database on a PostgreSQL started for it alone.
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import pgserver  # noqa: E402

server = pgserver.PgServer()
try:
    server.start()
    url = server.url(server.new_database())
    code = subprocess.run(sys.argv[1:], env=dict(os.environ, YMSGD_TEST_PG=url)).returncode
finally:
    server.close()
sys.exit(code)
