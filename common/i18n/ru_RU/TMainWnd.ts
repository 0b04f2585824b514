<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>TMainWnd</name>
    <message>
        <source>Kavro Client</source>
        <translation>Kavro Client</translation>
    </message>
    <message>
        <source>Server: </source>
        <translation>Сервер: </translation>
    </message>
    <message>
        <source>profile is not selected</source>
        <translation>профиль не выбран</translation>
    </message>
    <message>
        <source>incorrect profile index = '%1'</source>
        <translation>неправильный индекс профиля = '%1'</translation>
    </message>
    <message>
        <source>Failed to start authorization: '%1'</source>
        <translation>Не удалось начать авторизацию: '%1'</translation>
    </message>
    <message>
        <source>Failed to delete profile: '%1'</source>
        <translation>Не удалось удалить профиль: '%1'</translation>
    </message>
    <message>
        <source>Failed to edit profile: '%1'</source>
        <translation>Не удалось изменить профиль: '%1'</translation>
    </message>
    <message>
        <source>authorization is in progress</source>
        <translation>идет авторизация</translation>
    </message>
    <message>
        <source>Copy the server address</source>
        <translation>Скопировать адрес сервера</translation>
    </message>
</context>
</TS>
