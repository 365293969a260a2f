#!/bin/sh
# A tiny CGI program: prints a plain-text greeting.
printf 'Content-Type: text/plain\r\n\r\nHello from %s\n' "${SERVER_SOFTWARE:-the server}"
