import sys

from zarvik._cli import main

sys.exit(main())
