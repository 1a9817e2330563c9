// Narration of the guided tour: what each step's clip says, in each interface language.
// The clips under resources/tour/<lang>/<step>.mp3 are generated from these texts by
// tools/tour/make_clips.sh; change a text, regenerate the clips (the tour tests compare
// the texts with the manifest the script writes).
//
// When a clip cannot be played the step waits instead, for a time computed from the word
// count of its narration. Only the English and Hebrew texts set that count; every other
// language waits as long as the English text takes, whatever its own clip says. The
// English and Hebrew texts are therefore held to fixed word counts.

// Tour steps in the order the tour visits them; each name is also the clip's file name.
export const TOUR_STEPS = [
  'tr_hotkey',
  'tr_speak',
  'tr_trans',
  'tr_tidy',
  'tr_prompt',
  'tr_ind',
  'tr_cmd',
  'tr_cmds',
];

export const NARRATION = {
  en: {
    tr_hotkey:
      'This is your trigger key. Press it in any app and start speaking, and your words get typed out for you.',
    tr_speak:
      'Pick the language you speak. Choosing it up front is what keeps recognition instant and accurate.',
    tr_trans:
      'Optionally, translate everything you dictate into another language the moment you stop.',
    tr_tidy:
      'Tidy on pause fixes grammar and punctuation each time you pause. Turn it off to keep your exact words.',
    tr_prompt:
      'When tidy is on, you can tell the model how to rewrite, for example, make it formal, or keep it short.',
    tr_ind:
      'Choose where your words show up while you speak: right at the text cursor, or in a floating bar.',
    tr_cmd:
      'This is your command word. Say it right before an action, for example, velmora submit.',
    tr_cmds: 'And here are your voice commands. Say your command word before any of them.',
  },
  he: {
    tr_hotkey: 'זה מקש ההפעלה שלך. לוחצים עליו בכל אפליקציה, מתחילים לדבר, והמילים מוקלדות מיד בשבילך.',
    tr_speak: 'בוחרים כאן את השפה שבה מדברים. הבחירה מראש היא מה ששומר על זיהוי מיידי ומדויק.',
    tr_trans: 'אפשר גם לתרגם את כל מה שמכתיבים לשפה אחרת, ברגע שמפסיקים לדבר.',
    tr_tidy:
      'ליטוש בהפסקה מתקן דקדוק ופיסוק בכל פעם שעוצרים. אפשר לכבות אותו כדי לשמור על המילים המקוריות שלך.',
    tr_prompt: 'כשהליטוש פועל, אפשר להסביר למודל איך לנסח מחדש, למשל, שיהיה רשמי, או שיהיה קצר.',
    tr_ind: 'כאן בוחרים איפה יופיעו המילים בזמן הדיבור: ממש ליד סמן הטקסט, או בפס צף.',
    tr_cmd: 'זו מילת הפקודה שלך. אומרים אותה ממש לפני פעולה, למשל, וֶלְמוֹרָה שלח.',
    tr_cmds: 'והנה פקודות הקול שלך. את מילת הפקודה אומרים לפני כל פקודה.',
  },
  es: {
    tr_hotkey:
      'Esta es tu tecla de activación. Púlsala en cualquier aplicación y empieza a hablar: tus palabras se escriben solas.',
    tr_speak:
      'Elige el idioma en el que hablas. Elegirlo de antemano es lo que mantiene el reconocimiento instantáneo y preciso.',
    tr_trans:
      'Si quieres, todo lo que dictas se traduce a otro idioma en cuanto dejas de hablar.',
    tr_tidy:
      'Pulir al hacer pausa corrige la gramática y la puntuación cada vez que te detienes. Desactívalo para conservar tus palabras exactas.',
    tr_prompt:
      'Con el pulido activado, puedes decirle al modelo cómo reescribir; por ejemplo, hazlo formal, o que sea breve.',
    tr_ind:
      'Elige dónde aparecen tus palabras mientras hablas: justo en el cursor de texto, o en una barra flotante.',
    tr_cmd:
      'Esta es tu palabra de comando. Dila justo antes de una acción; por ejemplo, velmora enviar.',
    tr_cmds:
      'Y aquí tienes tus comandos de voz. Di tu palabra de comando antes de cualquiera de ellos.',
  },
  fr: {
    tr_hotkey:
      'Voici votre touche de déclenchement. Appuyez dessus dans n’importe quelle application et commencez à parler : vos mots s’écrivent pour vous.',
    tr_speak:
      'Choisissez la langue que vous parlez. La choisir à l’avance, c’est ce qui garde la reconnaissance instantanée et précise.',
    tr_trans:
      'Si vous le souhaitez, tout ce que vous dictez est traduit dans une autre langue dès que vous vous arrêtez.',
    tr_tidy:
      'La mise au propre à la pause corrige la grammaire et la ponctuation à chaque pause. Désactivez-la pour garder vos mots exacts.',
    tr_prompt:
      'Quand la mise au propre est active, vous pouvez dire au modèle comment réécrire, par exemple, rends-le formel, ou fais court.',
    tr_ind:
      'Choisissez où vos mots apparaissent pendant que vous parlez : directement au curseur de texte, ou dans une barre flottante.',
    tr_cmd:
      'Voici votre mot de commande. Dites-le juste avant une action, par exemple, velmora envoie.',
    tr_cmds: 'Et voici vos commandes vocales. Dites votre mot de commande avant chacune d’elles.',
  },
  de: {
    tr_hotkey:
      'Das ist deine Auslösetaste. Drück sie in einer beliebigen App und fang an zu sprechen, dann werden deine Wörter für dich getippt.',
    tr_speak:
      'Wähle die Sprache, die du sprichst. Wenn du sie vorab festlegst, bleibt die Erkennung sofort und genau.',
    tr_trans:
      'Auf Wunsch wird alles, was du diktierst, in eine andere Sprache übersetzt, sobald du aufhörst.',
    tr_tidy:
      'Glätten bei Pause korrigiert Grammatik und Zeichensetzung bei jeder Pause. Schalte es aus, um deine genauen Worte zu behalten.',
    tr_prompt:
      'Wenn Glätten an ist, kannst du dem Modell sagen, wie es umschreiben soll, zum Beispiel: mach es förmlich, oder fass dich kurz.',
    tr_ind:
      'Wähle, wo deine Wörter erscheinen, während du sprichst: direkt am Textcursor oder in einer schwebenden Leiste.',
    tr_cmd:
      'Das ist dein Befehlswort. Sag es direkt vor einer Aktion, zum Beispiel: velmora senden.',
    tr_cmds: 'Und hier sind deine Sprachbefehle. Sag dein Befehlswort vor jedem von ihnen.',
  },
  ru: {
    tr_hotkey:
      'Это ваша клавиша запуска. Нажмите её в любом приложении и начните говорить, и слова напечатаются за вас.',
    tr_speak:
      'Выберите язык, на котором вы говорите. Именно выбор заранее делает распознавание мгновенным и точным.',
    tr_trans:
      'При желании всё, что вы диктуете, переводится на другой язык, как только вы замолкаете.',
    tr_tidy:
      'Правка на паузе исправляет грамматику и пунктуацию каждый раз, когда вы делаете паузу. Выключите её, чтобы сохранить слова в точности.',
    tr_prompt:
      'Когда правка включена, можно подсказать модели, как переписать текст, например: сделай официально, или покороче.',
    tr_ind:
      'Выберите, где появляются слова, пока вы говорите: прямо у текстового курсора или на плавающей панели.',
    tr_cmd:
      'Это ваше командное слово. Произнесите его прямо перед действием, например: вельмора отправь.',
    tr_cmds: 'А вот ваши голосовые команды. Произносите командное слово перед любой из них.',
  },
  ar: {
    tr_hotkey: 'هذا مفتاح التشغيل. اضغطه في أي تطبيق وابدأ الكلام، وستُكتب كلماتك نيابةً عنك.',
    tr_speak: 'اختر اللغة التي تتحدث بها. اختيارها مسبقًا هو ما يُبقي التعرّف فوريًا ودقيقًا.',
    tr_trans: 'يمكنك أيضًا ترجمة كل ما تمليه إلى لغة أخرى لحظة توقفك عن الكلام.',
    tr_tidy:
      'التنقيح عند التوقف يصحّح القواعد وعلامات الترقيم كلما توقفت. أوقفه لتحتفظ بكلماتك كما هي.',
    tr_prompt:
      'عندما يكون التنقيح مفعّلًا، يمكنك أن تخبر النموذج كيف يعيد الصياغة، مثلًا: اجعله رسميًا، أو اجعله مختصرًا.',
    tr_ind: 'اختر أين تظهر كلماتك أثناء حديثك: عند مؤشر النص مباشرة، أو في شريط عائم.',
    tr_cmd: 'هذه كلمة الأمر الخاصة بك. قلها مباشرة قبل أي إجراء، مثلًا: فيلمورا أرسل.',
    tr_cmds: 'وهذه أوامرك الصوتية. قل كلمة الأمر قبل أيٍّ منها.',
  },
  pt: {
    tr_hotkey:
      'Esta é a sua tecla de atalho. Pressione-a em qualquer aplicativo e comece a falar, e suas palavras são digitadas para você.',
    tr_speak:
      'Escolha o idioma que você fala. Escolhê-lo antes é o que mantém o reconhecimento instantâneo e preciso.',
    tr_trans:
      'Se quiser, tudo o que você dita é traduzido para outro idioma assim que você para de falar.',
    tr_tidy:
      'Revisar na pausa corrige gramática e pontuação a cada pausa. Desligue para manter exatamente as suas palavras.',
    tr_prompt:
      'Com a revisão ligada, você pode dizer ao modelo como reescrever, por exemplo, deixe formal, ou seja breve.',
    tr_ind:
      'Escolha onde suas palavras aparecem enquanto você fala: bem no cursor de texto, ou numa barra flutuante.',
    tr_cmd:
      'Esta é a sua palavra de comando. Diga-a logo antes de uma ação, por exemplo, velmora enviar.',
    tr_cmds:
      'E aqui estão seus comandos de voz. Diga sua palavra de comando antes de qualquer um deles.',
  },
  it: {
    tr_hotkey:
      'Questo è il tuo tasto di attivazione. Premilo in qualsiasi app e inizia a parlare: le tue parole vengono scritte per te.',
    tr_speak:
      'Scegli la lingua che parli. Sceglierla in anticipo è ciò che mantiene il riconoscimento immediato e preciso.',
    tr_trans:
      'Se vuoi, tutto ciò che detti viene tradotto in un’altra lingua non appena smetti di parlare.',
    tr_tidy:
      'Rifinisci alla pausa corregge grammatica e punteggiatura a ogni pausa. Disattivalo per mantenere esattamente le tue parole.',
    tr_prompt:
      'Con la rifinitura attiva, puoi dire al modello come riscrivere, per esempio, rendilo formale, o tienilo breve.',
    tr_ind:
      'Scegli dove compaiono le tue parole mentre parli: proprio al cursore di testo, o in una barra mobile.',
    tr_cmd:
      'Questa è la tua parola di comando. Dilla subito prima di un’azione, per esempio, velmora invia.',
    tr_cmds: 'Ed ecco i tuoi comandi vocali. Di’ la tua parola di comando prima di ognuno di essi.',
  },
  zh: {
    tr_hotkey: '这是你的触发键。在任意应用中按下它并开始说话，你说的话就会自动输入。',
    tr_speak: '选择你说的语言。预先选好，正是识别保持即时又准确的关键。',
    tr_trans: '你还可以在停止说话的那一刻，把听写的全部内容翻译成另一种语言。',
    tr_tidy: '停顿时润色会在你每次停顿时修正语法和标点。关闭它，就能保留你的原话。',
    tr_prompt: '开启润色后，你可以告诉模型如何改写，例如：正式一点，或者简短一些。',
    tr_ind: '选择说话时文字出现的位置：直接在文本光标处，或在一个悬浮条中。',
    tr_cmd: '这是你的命令词。在执行操作前说出它，例如：维尔莫拉 发送。',
    tr_cmds: '这些就是你的语音命令。在任何一条命令前，先说出命令词。',
  },
};

// Words of a text: what lies between runs of white space.
export function countWords(text) {
  return String(text ?? '')
    .split(/\s+/u)
    .filter((w) => w.length > 0).length;
}

function countsOf(texts) {
  return Object.fromEntries(TOUR_STEPS.map((step) => [step, countWords(texts[step])]));
}

// Word counts that a step's fall-back wait uses, per interface language and step: the
// Hebrew counts for Hebrew, the English counts for every other language.
export const WAIT_WORDS = Object.fromEntries(
  Object.keys(NARRATION).map((lang) => [lang, countsOf(lang === 'he' ? NARRATION.he : NARRATION.en)]),
);

export const FALLBACK_BASE_MS = 1200;
export const FALLBACK_PER_WORD_MS = 320;

// How long a step waits when its clip cannot be played; an unknown language or step
// counts as English (an unknown step has no words).
export function fallbackWaitMs(lang, step) {
  const counts = lang === 'he' ? WAIT_WORDS.he : WAIT_WORDS.en;
  const words = Object.prototype.hasOwnProperty.call(counts, step) ? counts[step] : 0;
  return FALLBACK_BASE_MS + FALLBACK_PER_WORD_MS * words;
}
