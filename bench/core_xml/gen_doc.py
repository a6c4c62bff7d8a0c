"""Writes an XML document of about the given size in bytes: records of the kind the account
service returns, indented, with attributes, entities, references, comments and CDATA."""
import sys

target = int(sys.argv[2])
out = open(sys.argv[1], "w", encoding="utf-8")
out.write('<?xml version="1.0" encoding="UTF-8"?>\n<response status="ok" version="2">\n')
size, i = 0, 0
while size < target:
    record = (
        f'  <account id="{i}" name="user{i}@example.com" plan="backup &amp; protect">\n'
        f'    <!-- record {i} -->\n'
        f'    <datacenter id="dc{i % 17}" region="eu-west-{i % 3}" url="https://dc{i % 17}.example.com/reg?u={i}">\n'
        f'      <name>Data center n\u00b0{i % 17} \u2013 Z\u00fcrich &#233;</name>\n'
        f'      <quota used="{i * 37}" total="1099511627776">Used {i * 37} of 1 TB, last backup at 2026-12-{i % 28 + 1:02d}</quota>\n'
        f'      <note><![CDATA[raw <text> & more {i}]]></note>\n'
        f'    </datacenter>\n'
        f'    <flags backup="true" restore="false"/>\n'
        f'  </account>\n'
    )
    out.write(record)
    size += len(record.encode("utf-8"))
    i += 1
out.write("</response>\n")
