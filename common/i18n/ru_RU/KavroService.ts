<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>KavroService</name>
    <message>
        <source>Failed to listen on server socket</source>
        <translation>Не удалось открыть серверный сокет</translation>
    </message>
    <message>
        <source>Not authorized</source>
        <translation>Не авторизован</translation>
    </message>
</context>
</TS>
