<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>CommandLineHelp</name>
    <message>
        <source>Displays version information.</source>
        <translation>Отображает сведения о версии.</translation>
    </message>
</context>
</TS>
